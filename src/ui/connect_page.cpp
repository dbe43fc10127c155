#include "ui/connect_page.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/version.h"
#include "host/host_controller.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ConnectPage::ConnectPage(HostController& controller, QString serverUrl, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_serverUrl(std::move(serverUrl)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(14);

    auto* title = new QLabel(QStringLiteral("Corvina - 电脑端"), this);
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 8);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = new QLabel(QStringLiteral("与手机 App 互通 · WebRTC 直连"), this);
    subtitle->setAlignment(Qt::AlignCenter);

    m_status = new QLabel(this);
    m_status->setAlignment(Qt::AlignCenter);
    m_pairCode = new QLabel(this);
    m_pairCode->setAlignment(Qt::AlignCenter);
    m_pairCode->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont codeFont = m_pairCode->font();
    codeFont.setPointSize(codeFont.pointSize() + 14);
    codeFont.setBold(true);
    m_pairCode->setFont(codeFont);
    m_failure = new QLabel(this);
    m_failure->setAlignment(Qt::AlignCenter);
    m_failure->setWordWrap(true);
    m_failure->setStyleSheet(QStringLiteral("color: #c62828;"));

    // Shown while registered and no administrator exists: the one-time code that makes the
    // first phone the administrator.
    m_bootCard = new QWidget(this);
    auto* card = new QVBoxLayout(m_bootCard);
    auto* heading = new QLabel(QStringLiteral("首次使用：手机扫码激活成为管理员"), m_bootCard);
    heading->setAlignment(Qt::AlignCenter);
    m_bootCode = new QLabel(m_bootCard);
    m_bootCode->setAlignment(Qt::AlignCenter);
    m_bootCode->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bootFont = m_bootCode->font();
    bootFont.setPointSize(bootFont.pointSize() + 10);
    bootFont.setBold(true);
    m_bootCode->setFont(bootFont);
    auto* validity = new QLabel(QStringLiteral("24 小时内有效，使用一次后作废"), m_bootCard);
    validity->setAlignment(Qt::AlignCenter);
    card->addWidget(heading);
    card->addWidget(m_bootCode);
    card->addWidget(validity);

    m_start = new QPushButton(QStringLiteral("开始使用"), this);
    m_start->setMinimumHeight(44);
    m_disconnect = new QPushButton(QStringLiteral("断开"), this);
    auto* version = new QLabel(QStringLiteral("v") + QLatin1String(kAppVersion), this);
    version->setAlignment(Qt::AlignCenter);

    layout->addStretch();
    for (QWidget* w : {static_cast<QWidget*>(title), static_cast<QWidget*>(subtitle), static_cast<QWidget*>(m_status),
                       static_cast<QWidget*>(m_pairCode), static_cast<QWidget*>(m_bootCard), static_cast<QWidget*>(m_start),
                       static_cast<QWidget*>(m_disconnect), static_cast<QWidget*>(m_failure), static_cast<QWidget*>(version)})
        layout->addWidget(w);
    layout->addStretch();

    connect(m_start, &QPushButton::clicked, this, [this] { detach(startConnect()); });
    connect(m_disconnect, &QPushButton::clicked, this, [this] {
        QPointer<ConnectPage> self(this);
        detach([](QPointer<ConnectPage> page) -> QCoro::Task<> {
            if (!page) co_return;
            // The user took the host offline: the next start waits for "开始使用" again.
            page->m_controller.lifecycle().rememberOnline(false);
            auto down = page->m_controller.disconnect();
            co_await std::move(down);
            if (page) {
                page->m_connecting = false;
                page->redraw();
            }
        }(self));
    });
    connect(&m_controller, &HostController::changed, this, &ConnectPage::redraw);
    redraw();
}

QCoro::Task<> ConnectPage::startConnect(bool automatic) {
    if (m_controller.model().state != HostState::idle || m_connecting) co_return;
    QPointer<ConnectPage> self(this);
    m_connecting = true;
    redraw();
    auto up = m_controller.connect(m_serverUrl, automatic);
    co_await std::move(up);
    // Watch the outcome while the page exists: a failure returns the page to its idle look.
    while (self) {
        if (m_controller.model().state == HostState::idle && m_controller.model().failureReason) break;
        if (m_controller.model().state == HostState::registered || m_controller.model().state == HostState::peerConnected) break;
        auto pause = Clock::system().sleep(300);
        co_await std::move(pause);
    }
    if (!self) co_return;
    m_connecting = false;
    redraw();
}

void ConnectPage::redraw() {
    const HostState state = m_controller.model().state;
    const bool online = state == HostState::registered || state == HostState::peerConnected;
    QString status;
    switch (state) {
    case HostState::idle: status = m_connecting ? QStringLiteral("正在连接信令服务器…") : QStringLiteral("未连接"); break;
    case HostState::registered: status = QStringLiteral("等待手机连接..."); break;
    case HostState::peerConnected: status = QStringLiteral("手机已连接，正在进入主界面..."); break;
    case HostState::offline: status = QStringLiteral("已离线"); break;
    }
    if (m_controller.model().maintenanceMessage) {
        status = QStringLiteral("服务器维护中: ") +
                 (m_controller.model().maintenanceMessage->isEmpty() ? QStringLiteral("服务器正在进行维护，请稍后再试。") : *m_controller.model().maintenanceMessage);
    }
    m_status->setText(status);
    m_pairCode->setVisible(online && !m_controller.model().pairCode.isEmpty());
    m_pairCode->setText(QStringLiteral("配对码: ") + m_controller.model().pairCode);
    const bool needsAdmin = state == HostState::registered && !m_controller.model().hasAdmin();
    m_bootCard->setVisible(needsAdmin);
    if (needsAdmin) m_bootCode->setText(m_controller.model().bootAdminCode.value_or(QString()));
    m_start->setVisible(!online);
    m_start->setEnabled(!m_connecting);
    m_start->setText(m_connecting ? QStringLiteral("连接中...") : QStringLiteral("开始使用"));
    m_disconnect->setVisible(state == HostState::registered);
    m_failure->setVisible(m_controller.model().failureReason.has_value());
    m_failure->setText(m_controller.model().failureReason.value_or(QString()));
}
