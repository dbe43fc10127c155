/*
 * Shows the connection self-test warning from a SelfTestView as a red-iconed frame with a title,
 * the warning text and two text buttons. The frame follows the view: redraw runs once at
 * construction and again on each `changed` signal, hiding the banner while the view reports no
 * warning. "重新自检" starts the view's rerun, and "上传日志" runs uploadLog, which awaits the upload
 * through m_tasks and toasts the result. Without a view the banner stays hidden and both buttons
 * do nothing.
 */
#include "ui/self_test_banner.h"

#include "core/async.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/ui_kit.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

SelfTestBanner::SelfTestBanner(SelfTestView* view, QWidget* parent) : QFrame(parent), m_view(view) {
    setObjectName(QStringLiteral("banner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(Theme::lg, Theme::md, Theme::lg, Theme::md);
    row->setSpacing(Theme::md);
    row->addWidget(Ui::icon(int(Theme::Glyph::warning), 22, Theme::kRed, this), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(Theme::xs);
    QLabel* title = Ui::label(QStringLiteral("P2P 连接组件异常"), QStringLiteral("heading"), this);
    title->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(Theme::css(Theme::kBannerErrorTitle)));
    m_text = Ui::label(QString(), QString(), this);
    m_text->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(Theme::css(Theme::kBannerErrorText)));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(Theme::sm);
    m_rerun = Ui::button(QStringLiteral("重新自检"), QStringLiteral("text"), this);
    m_upload = Ui::button(QStringLiteral("上传日志"), QStringLiteral("text"), this);
    buttons->addWidget(m_rerun);
    buttons->addWidget(m_upload);
    buttons->addStretch();
    column->addWidget(title);
    column->addWidget(m_text);
    column->addLayout(buttons);
    row->addLayout(column, 1);

    // Slots cannot co_await, so the task returned by rerun is handed to detach instead of being
    // awaited here.
    connect(m_rerun, &QPushButton::clicked, this, [this] {
        if (m_view) detach(m_view->rerun());
    });
    connect(m_upload, &QPushButton::clicked, this, [this] {
        if (m_view) detach(uploadLog());
    });
    if (m_view) connect(m_view, &SelfTestView::changed, this, &SelfTestBanner::redraw);
    // This first call sets visibility before the banner is shown, so a view with no warning (or no
    // view at all) starts hidden.
    redraw();
}

// The upload task is created first and then awaited through m_tasks.guard. The boolean it yields
// chooses which of the two toast messages is shown.
QCoro::Task<> SelfTestBanner::uploadLog() {
    auto up = m_view->uploadLog(QStringLiteral("manual-banner"));
    const bool ok = co_await m_tasks.guard(std::move(up));
    Ui::toast(this, ok ? QStringLiteral("日志已上传，请告知客服") : QStringLiteral("日志上传失败，请检查网络后重试"));
}

void SelfTestBanner::redraw() {
    // A null view is treated the same as a view with no warning.
    const std::optional<QString> warning = m_view ? m_view->warning() : std::nullopt;
    setVisible(warning.has_value());
    m_text->setText(warning.value_or(QString()));
}
