#include "ui/screenshots.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/identity_store.h"
#include "core/machine_id.h"
#include "host/host_controller.h"
#include "maintenance/webrtc_guard.h"
#include "ui/connect_page.h"
#include "ui/dialogs.h"
#include "ui/home_page.h"
#include "ui/share_pages.h"
#include "ui/theme.h"
#include "ui/ui_env.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace Screenshots {

namespace {

constexpr int kWidth = 1100;
constexpr int kHeight = 720;

// A failed self-test as the banner shows it; no child is started for it.
class DemoSelfTest : public SelfTestView {
public:
    std::optional<QString> warning() const override {
        const auto failure = classifySelfTestExit(qint64(0xC0000005), QStringLiteral("createPeerConnection"), QString(), QString(), false);
        return QStringLiteral("本机 P2P 连接组件自检未通过：%1。\n为避免程序直接退出，已暂停接受手机连接。请点击「上传日志」并联系客服。")
            .arg(failure ? failure->describe() : QString());
    }
    QCoro::Task<> rerun() override { co_return; }
    QCoro::Task<bool> uploadLog(QString) override { co_return false; }
};

void settle(int ms = 60) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A page shown in a window of the screenshot size.
struct Frame {
    QWidget window;
    explicit Frame(QWidget* page) {
        window.setObjectName(QStringLiteral("page"));
        window.setAttribute(Qt::WA_StyledBackground);
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(page);
        window.resize(kWidth, kHeight);
        window.show();
        settle();
    }
    QImage image() { return window.grab().toImage(); }
};

bool save(const QImage& image, const QString& dir, const QString& name) {
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    const bool ok = image.convertToFormat(QImage::Format_RGB32).save(path, "PNG");
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "failed", qPrintable(path));
    return ok;
}

// The page under a dimmed veil with the dialog centred on it.
QImage withDialog(Frame& frame, QDialog* dialog) {
    dialog->adjustSize();
    dialog->show();
    settle();
    QImage image = frame.image();
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(17, 24, 39, 110));
    const QPixmap d = dialog->grab();
    const QPoint at((image.width() - d.width()) / 2, (image.height() - d.height()) / 2);
    p.drawPixmap(at, d);
    return image;
}

// The dialog a page opens by itself, found among the windows once it is up.
QDialog* openedDialog(const QString& objectName) {
    settle();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName && w->isVisible()) return qobject_cast<QDialog*>(w);
    return nullptr;
}

void closeDialog(QDialog* dialog) {
    if (!dialog) return;
    dialog->done(QDialog::Rejected);
    settle(20);
}

HostUser demoUser(const QString& deviceId, const QString& name, const QString& clientId, qint64 joinedAt) {
    HostUser u;
    u.deviceId = deviceId;
    u.name = name;
    u.clientId = clientId;
    u.joinedAt = joinedAt;
    return u;
}

} // namespace

QString requestedDir(const QStringList& arguments) {
    const int at = arguments.indexOf(QLatin1String(kFlag));
    if (at < 0) return {};
    return at + 1 < arguments.size() ? arguments.at(at + 1) : QStringLiteral(".");
}

QString useTemporaryProfile() {
    auto* dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/mirohost-demo-XXXXXX"));  // removed at exit
    if (!dir->isValid()) return {};
    static std::unique_ptr<QTemporaryDir> keep(dir);
    const QByteArray path = dir->path().toUtf8();
    qputenv("HOME", path);
    qputenv("USERPROFILE", path);
    qputenv("XDG_CONFIG_HOME", path + "/.config");
    qputenv("APPDATA", path + "/AppData");
    qputenv("XDG_DATA_HOME", path + "/.local/share");
    return dir->path();
}

int render(const QString& dir) {
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(dir));
        return 1;
    }
    Theme::apply(*qApp);

    // A host that never connects: every view is drawn from the state set below.
    HostController controller(Clock::system());
    DemoSelfTest selfTest;
    UiEnv env;
    env.serverUrl = QStringLiteral("http://127.0.0.1:3000");
    env.selfTest = &selfTest;
    env.pickFolder = [](QWidget*, const QString&) { return QString(); };
    env.openFolder = [](const QString&) { return true; };
    env.openUrl = [](const QString&) { return true; };
    const auto yes = []() -> QCoro::Task<bool> { co_return true; };
    const auto no = []() -> QCoro::Task<bool> { co_return false; };
    env.autoStartEnabled = yes;
    env.autoStartEnable = yes;
    env.autoStartDisable = yes;
    env.autoLogonEnabled = no;
    env.autoLogonElevated = no;
    env.autoLogonDisable = yes;
    env.autoLogonEnable = [](QString) -> QCoro::Task<bool> { co_return true; };
    env.postText = [](QString, QByteArray) -> QCoro::Task<UiEnv::Reply> { co_return UiEnv::Reply{}; };
    env.machineId = [] { return MachineId::get(); };

    HostModel& m = controller.model();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m.users.push_back(demoUser(QStringLiteral("a1f3c9e2-7d41-4b8e-9c2a-5e6f7a8b9c0d"), QStringLiteral("张伟的 iPhone"), QStringLiteral("c-admin"), now - 86'400'000LL * 12));
    m.users.push_back(demoUser(QStringLiteral("b7e2d4f1-1c3a-4e5b-8d9f-0a1b2c3d4e5f"), QStringLiteral("李娜的手机"), QStringLiteral("c-lina"), now - 86'400'000LL * 3));
    m.users.push_back(demoUser(QStringLiteral("c9d8e7f6-5a4b-4c3d-9e2f-1a0b9c8d7e6f"), QStringLiteral("王强的平板"), QString(), now - 86'400'000LL));
    m.users[0].isAdmin = true;
    m.adminDeviceId = m.users[0].deviceId;
    m.pairCode = QStringLiteral("482913");
    auto share = [&](const QString& folder, const QString& remark, QStringList perms, std::optional<QString> device, std::optional<QString> phone) {
        auto s = std::make_shared<ShareConfig>();
        s->token = QStringLiteral("demo") + QString::number(m.shares.size() + 1) + QStringLiteral("x7Kq2Lm9");
        s->folder = folder;
        s->remark = remark;
        s->perms = std::move(perms);
        s->targetDeviceId = std::move(device);
        s->targetPhone = std::move(phone);
        m.shares.push_back(s);
    };
    // Shown paths only: nothing on the demo's pages reads these folders.
    const QString home = QStringLiteral("/home/demo");
    share(home + QStringLiteral("/文档/工作资料"), QStringLiteral("工作资料"),
          {QStringLiteral("download"), QStringLiteral("upload")}, std::nullopt, std::nullopt);
    share(home + QStringLiteral("/图片/家庭相册"), QString(),
          {QStringLiteral("download"), QStringLiteral("upload"), QStringLiteral("delete")}, m.users[1].deviceId, std::nullopt);
    share(home + QStringLiteral("/视频/电影"), QStringLiteral("周末电影"), {QStringLiteral("download")}, std::nullopt,
          QStringLiteral("138****6688"));
    controller.backupConfig().dir = home + QStringLiteral("/图片/手机备份");
    controller.fileBrowser().allDisks = true;

    bool ok = true;
    {
        // The start page before connecting, with the failed self-test's banner.
        m.state = HostState::idle;
        m.failureReason = QStringLiteral("无法连接信令服务器，请检查网络后重试");
        Frame frame(new ConnectPage(controller, env));
        settle(120);
        ok &= save(frame.image(), dir, QStringLiteral("start"));
        m.failureReason.reset();
        m.maintenanceMessage = QStringLiteral("服务器升级中，预计 30 分钟后恢复。");
        controller.notify();
        settle();
        ok &= save(frame.image(), dir, QStringLiteral("start-maintenance"));
        m.maintenanceMessage.reset();
    }
    m.state = HostState::registered;
    controller.notify();
    {
        Frame frame(new HomePage(controller, env));
        auto* home = static_cast<HomePage*>(frame.window.layout()->itemAt(0)->widget());
        ok &= save(frame.image(), dir, QStringLiteral("home"));
        detach(home->editDeviceName());
        QDialog* name = openedDialog(QStringLiteral("deviceNameDialog"));
        ok &= name && save(withDialog(frame, name), dir, QStringLiteral("device-name"));
        closeDialog(name);
        detach(home->chooseCloseAction());
        QDialog* close = openedDialog(QStringLiteral("closeActionDialog"));
        ok &= close && save(withDialog(frame, close), dir, QStringLiteral("close-action"));
        closeDialog(close);
        // A phone that scanned a hand-over code waits for the PC user's answer.
        const QString code = controller.codes().generateTransferCode();
        m.pendingAdminRequest = QJsonObject{{QStringLiteral("name"), QStringLiteral("赵敏的手机")},
                                            {QStringLiteral("deviceId"), QStringLiteral("d4c3b2a1-0f9e-4d8c-b7a6-958473625140")},
                                            {QStringLiteral("claim"), true},
                                            {QStringLiteral("manual"), true},
                                            {QStringLiteral("code"), code}};
        PageDialog* confirm = makeAdminConfirmDialog(controller, *m.pendingAdminRequest, &frame.window);
        ok &= save(withDialog(frame, confirm), dir, QStringLiteral("admin-request"));
        m.pendingAdminRequest.reset();
        confirm->deleteLater();
        controller.users().cancelTransfer(code);
    }
    {
        Frame frame(new ShareManagePage(controller, env));
        ok &= save(frame.image(), dir, QStringLiteral("shares"));
        PageDialog* qr = makeShareQrDialog(controller, *m.shares.front(), &frame.window);
        ok &= save(withDialog(frame, qr), dir, QStringLiteral("share-qr"));
        qr->deleteLater();
    }
    {
        Frame frame(new AdminPage(controller, env));
        ok &= save(frame.image(), dir, QStringLiteral("admin"));
        const QString code = controller.codes().generateTransferCode();
        PageDialog* transfer = makeTransferQrDialog(controller, code, m.adminDeviceId, &frame.window);
        ok &= save(withDialog(frame, transfer), dir, QStringLiteral("transfer-qr"));
        transfer->deleteLater();
        controller.users().cancelTransfer(code);
    }
    settle(20);
    return ok ? 0 : 1;
}

} // namespace Screenshots
