/*
 * Builds the update service's dialogs over the main window and connects them to the service. The
 * prompt never blocks. Its finished signal stores the result code and fires a queued wakeup, which
 * the coroutine awaits, so the answer is read only after the dialog has stopped emitting. The
 * progress dialog is created once by showProgress, fed by setProgress and removed by
 * closeProgress. The guarded pointers to it, its bar and its text go null when it is deleted, so
 * calls after that do nothing. makeUpdateService ties the dialogs' lifetime to the service through
 * a QObject child.
 */
#include "ui/update_dialogs.h"

#include "host/host_updates.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/version.h"
#include "core/wakeup.h"
#include "host/host_controller.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>


namespace {

// The progress dialog stays until the upgrade closes it: Esc and the close button do nothing.
class ProgressDialog final : public QDialog {
public:
    using QDialog::QDialog;
    // With reject doing nothing, Esc and the title-bar close cannot dismiss the dialog; only
    // closeProgress removes it.
    void reject() override {}
};

// Result codes that the two buttons pass to done(); a dialog closed any other way finishes with
// Rejected (0), which matches neither.
constexpr int kLater = 1;
constexpr int kDownload = 2;

} // namespace

UpdateDialogs::UpdateDialogs(QWidget* window) : m_window(window) {}

// The dialog is parented to the window, so the window may already have deleted it; the QPointer is
// null then and nothing is scheduled.
UpdateDialogs::~UpdateDialogs() {
    if (m_progress) m_progress->deleteLater();
}

// force is checked before urgent, so an update that is both gets the forced title.
QString UpdateDialogs::promptTitle(const UpdateInfo& info) {
    if (info.force) return QStringLiteral("此版本已不再支持：请立即升级到 v%1").arg(info.latest);
    if (info.urgent) return QStringLiteral("重要升级：请尽快更新到 v%1").arg(info.latest);
    return QStringLiteral("发现新版本 v%1").arg(info.latest);
}

QString UpdateDialogs::promptBody(const UpdateInfo& info) {
    // kAppVersion is read as Latin-1; the release notes sit between blank lines, then the force or
    // urgent sentence, then the closing line.
    QString body = QStringLiteral("当前版本 v") + QLatin1String(kAppVersion) + QStringLiteral("\n\n") + info.notes + QStringLiteral("\n\n");
    if (info.force) body += QStringLiteral("服务器已停止支持当前版本，不升级将无法正常使用。\n");
    else if (info.urgent) body += QStringLiteral("本次为重要升级，建议尽快更新。\n");
    return body + QStringLiteral("升级将自动下载、校验并重启，全程无需手动操作");
}

// Under force the later button names a five-minute wait instead of a plain reminder.
QString UpdateDialogs::laterLabel(const UpdateInfo& info) {
    return info.force ? QStringLiteral("稍后(5分钟)") : QStringLiteral("稍后提醒");
}

QCoro::Task<std::optional<UpdateUi::Answer>> UpdateDialogs::prompt(UpdateInfo info) {
    // With no window there is nothing to show, and the caller gets the same nullopt as a dismissed
    // prompt.
    if (!m_window) co_return std::nullopt;
    // Guarded, because WA_DeleteOnClose deletes the dialog once it finishes.
    QPointer<QDialog> dialog = new QDialog(m_window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(promptTitle(info));
    auto* layout = new QVBoxLayout(dialog);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel;
    const QStyle::StandardPixmap pixmap = info.force ? QStyle::SP_MessageBoxCritical : QStyle::SP_BrowserReload;
    icon->setPixmap(dialog->style()->standardIcon(pixmap).pixmap(32, 32));
    auto* title = new QLabel(promptTitle(info));
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px;"));
    head->addWidget(icon);
    head->addWidget(title, 1);
    layout->addLayout(head);
    auto* body = new QLabel(promptBody(info));
    body->setWordWrap(true);
    layout->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* later = new QPushButton(laterLabel(info));
    later->setFlat(true);
    auto* download = new QPushButton(dialog->style()->standardIcon(QStyle::SP_ArrowDown), QStringLiteral("立即升级"));
    download->setDefault(true);
    buttons->addWidget(later);
    buttons->addWidget(download);
    layout->addLayout(buttons);
    // The dialog is the connection's context, so these lambdas are dropped with it and their raw
    // pointer is never used after deletion.
    QObject::connect(later, &QPushButton::clicked, dialog, [d = dialog.data()] { d->done(kLater); });
    QObject::connect(download, &QPushButton::clicked, dialog, [d = dialog.data()] { d->done(kDownload); });
    // The answer arrives from an event of its own, after the dialog has finished emitting.
    const Wakeup answered = m_tasks.wakeup();
    // Shared between the finished handler and the coroutine so the code survives the dialog's
    // deletion; it stays 0 until finished arrives.
    auto result = std::make_shared<int>(0);
    QObject::connect(dialog, &QDialog::finished, dialog, [answered, result](int code) {
        *result = code;
        // Fired through the event queue so the coroutine resumes in its own event, outside the
        // finished emission and the dialog's self-deletion.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [answered] { answered.fire(); }, Qt::QueuedConnection);
    });
    // open() shows the dialog window-modal and returns at once, unlike exec(), so the event loop
    // keeps running.
    dialog->open();
    co_await answered;
    // Closed any other way (Esc, the window's close button): no answer.
    if (*result == kLater) co_return Answer::later;
    if (*result == kDownload) co_return Answer::download;
    co_return std::nullopt;
}

// No standard buttons: only the single accept button is added, and the box deletes itself when
// closed.
void UpdateDialogs::showError(const QString& message) {
    if (!m_window) return;
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("升级失败"), message, QMessageBox::NoButton, m_window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(QStringLiteral("知道了"), QMessageBox::AcceptRole);
    box->open();
}

void UpdateDialogs::showProgress() {
    // Only one progress dialog exists at a time; a second call while one is alive is ignored.
    if (!m_window || m_progress) return;
    auto* dialog = new ProgressDialog(m_window);
    // Title hint without a close hint, so the title bar offers no close button.
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setWindowTitle(QStringLiteral("正在升级"));
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(dialog->style()->standardIcon(QStyle::SP_BrowserReload).pixmap(32, 32));
    auto* title = new QLabel(QStringLiteral("正在升级"));
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px;"));
    head->addWidget(icon);
    head->addWidget(title, 1);
    layout->addLayout(head);
    m_bar = new QProgressBar;
    // A range of 0..0 makes the bar indeterminate until a fraction arrives.
    m_bar->setRange(0, 0);
    m_bar->setTextVisible(false);
    layout->addWidget(m_bar);
    layout->addSpacing(12);
    m_progressText = new QLabel(QStringLiteral("正在准备升级…"));
    m_progressText->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_progressText);
    dialog->setMinimumWidth(360);
    m_progress = dialog;
    dialog->open();
}

void UpdateDialogs::setProgress(std::optional<double> fraction, const QString& text) {
    if (m_bar) {
        if (fraction) {
            m_bar->setRange(0, 1000);
            // Clamped, then scaled to thousandths: 0.4567 gives 456, 1.3 gives 1000 and -0.1 gives
            // 0.
            m_bar->setValue(int(qBound(0.0, *fraction, 1.0) * 1000));
        } else {
            // No fraction puts the bar back into its indeterminate state.
            m_bar->setRange(0, 0);
        }
    }
    if (m_progressText) m_progressText->setText(text);
}

void UpdateDialogs::closeProgress() {
    if (m_progress) {
        // Hidden at once, deleted on a later turn of the loop; the guarded pointers then go null,
        // and showProgress can build a new dialog.
        m_progress->hide();
        m_progress->deleteLater();
    }
}

std::unique_ptr<UpdateService> makeUpdateService(HostController& controller, QWidget* window, QString fallbackUrl) {
    auto service = makeHostUpdates(controller, std::move(fallbackUrl));
    // Owned by the service's lifetime through a child object.
    auto* dialogs = new UpdateDialogs(window);
    // Holder owns the dialogs through its unique_ptr. As the service's child, it is deleted with
    // the service, and the dialogs go with it.
    struct Holder : QObject {
        std::unique_ptr<UpdateDialogs> dialogs;
    };
    auto* holder = new Holder;
    holder->dialogs.reset(dialogs);
    holder->setParent(service.get());
    // The service keeps a plain pointer, valid for as long as the service lives.
    service->setUi(dialogs);
    return service;
}
