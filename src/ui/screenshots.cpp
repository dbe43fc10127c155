/*
 * Renders the app's pages to PNG files from a host that never connects. render() fills a
 * HostController's model with sample users, shares, transfers, local files and a poster-wall
 * library. It then puts each page in a fixed-size Frame, lets the event loop run with settle(),
 * and saves grabs, with dialogs painted over a dimmed page by withDialog. After each model edit,
 * notify is called before the next grab so the pages redraw. useTemporaryProfile points the home
 * and config variables at a temporary folder, so the sample files land there; requestedDir reads
 * the output folder from the arguments.
 */
#include "ui/screenshots.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/file_table.h"
#include "core/identity_store.h"
#include "core/machine_id.h"
#include "host/host_controller.h"
#include "maintenance/webrtc_guard.h"
#include "media/mpv_player.h"
#include "media/poster_art.h"
#include "ui/connect_page.h"
#include "ui/dialogs.h"
#include "ui/home_page.h"
#include "ui/local_dir_page.h"
#include "ui/share_pages.h"
#include "ui/theme.h"
#include "ui/transfers_page.h"
#include "ui/ui_env.h"
#include "ui/wall_page.h"
#include "ui/wall_player_page.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace Screenshots {

namespace {

// Every Frame window is resized to this size, so all pictures share one size.
constexpr int kWidth = 1100;
constexpr int kHeight = 720;

// The self-test as the banner shows it: passed, or failed the way a crashing component fails; no
// child is started for it.
class DemoSelfTest : public SelfTestView {
public:
    // The banner's text comes from m_warning alone; no self-test process is involved.
    std::optional<QString> warning() const override { return m_warning; }
    // Both finish at once without work: rerun changes nothing and uploadLog reports no success.
    QCoro::Task<> rerun() override { co_return; }
    QCoro::Task<bool> uploadLog(QString) override { co_return false; }
    void setFailed(bool failed) {
        m_warning.reset();
        if (failed) {
            // The failure reason comes from classifySelfTestExit given a fixed exit code and step
            // name; a null result leaves the reason in the text empty.
            const auto failure = classifySelfTestExit(qint64(0xC0000005), QStringLiteral("createPeerConnection"), QString(), QString(), false);
            m_warning = QStringLiteral("本机 P2P 连接组件自检未通过：%1。\n为避免程序直接退出，已暂停接受手机连接。请点击「上传日志」并联系客服。")
                            .arg(failure ? failure->describe() : QString());
        }
        // Emitted on both paths, so clearing the failure also redraws the banner.
        Q_EMIT changed();
    }

private:
    std::optional<QString> m_warning;
};

// A nested event loop that runs for ms milliseconds, letting layouts, paints, queued signals and
// started coroutines progress before a grab.
void settle(int ms = 60) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A page shown in a window of the screenshot size.
struct Frame {
    QWidget window;
    // The layout reparents the page into window, so the page is deleted along with the Frame.
    explicit Frame(QWidget* page) {
        window.setObjectName(QStringLiteral("page"));
        window.setAttribute(Qt::WA_StyledBackground);
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(page);
        window.resize(kWidth, kHeight);
        window.show();
        // Settled after show so the first layout and paint are done before image() is called.
        settle();
    }
    QImage image() { return window.grab().toImage(); }
};

bool save(const QImage& image, const QString& dir, const QString& name) {
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    // Converted to RGB32 before saving, so the PNG has no alpha channel whatever the grab's
    // format.
    const bool ok = image.convertToFormat(QImage::Format_RGB32).save(path, "PNG");
    // Prints one line per file, and the result feeds render's overall ok flag.
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "failed", qPrintable(path));
    return ok;
}

// The page under a dimmed veil with the dialog centred on it.
QImage withDialog(Frame& frame, QDialog* dialog) {
    // adjustSize before show gives the grab the dialog's natural size.
    dialog->adjustSize();
    dialog->show();
    settle();
    QImage image = frame.image();
    QPainter p(&image);
    p.fillRect(image.rect(), Theme::kVeil);
    const QPixmap d = dialog->grab();
    // Centred on the page; e.g. a 400-pixel-wide dialog on the 1100-pixel frame lands at x = 350.
    const QPoint at((image.width() - d.width()) / 2, (image.height() - d.height()) / 2);
    p.drawPixmap(at, d);
    return image;
}

// The dialog a page opens by itself, found among the windows once it is up.
QDialog* openedDialog(const QString& objectName) {
    settle();
    // Matched by object name among visible top-level windows; no match gives null, which the
    // callers' && turns into a failed save and closeDialog skips.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName && w->isVisible()) return qobject_cast<QDialog*>(w);
    return nullptr;
}

void closeDialog(QDialog* dialog) {
    if (!dialog) return;
    // done(Rejected) closes the dialog as a cancel; the short settle lets the close be processed
    // before the next step.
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


void writeFile(const QString& path, const QByteArray& bytes) {
    // The parent folder is created first, so poster and cache paths can be written into a fresh
    // profile.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// A photo-like picture: a sky, a sun and hills in the given hues.
QImage demoPhoto(int w, int h, const QColor& sky, const QColor& land) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, sky.lighter(130));
    g.setColorAt(1, sky);
    p.fillRect(image.rect(), g);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::kSampleSun);
    p.drawEllipse(QPointF(w * 0.75, h * 0.3), h * 0.12, h * 0.12);
    p.setBrush(land);
    QPainterPath hills;
    hills.moveTo(0, h);
    hills.lineTo(0, h * 0.7);
    hills.cubicTo(w * 0.3, h * 0.45, w * 0.55, h * 0.85, w, h * 0.6);
    hills.lineTo(w, h);
    hills.closeSubpath();
    p.drawPath(hills);
    return image;
}

// A poster as a found picture would give it: a coloured field, a shape and the title.
QByteArray demoPoster(const QString& title, const QColor& a, const QColor& b, int seed) {
    QImage image(400, 600, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 400, 600);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(image.rect(), g);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 5; ++i) {
        p.setBrush(Theme::withAlpha(Theme::kSampleLight, 18 + 8 * i));
        // The seed shifts each circle's radius (60 to 199) and position; e.g. seed 0, i 0 gives
        // radius 60 at (0, 120).
        const int r = 60 + (seed * 37 + i * 53) % 140;
        p.drawEllipse(QPointF((seed * 71 + i * 97) % 400, 120 + (seed * 43 + i * 61) % 300), r, r);
    }
    QFont f(PosterArt::fontFamily());
    f.setPixelSize(44);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Theme::kSampleLight);
    p.drawText(QRect(24, 300, 352, 200), Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, title);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoded as JPEG at quality 85; the bytes, not the image, are returned for writing as a
    // poster file.
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// The wall as a previous run left it: config, cache and posters in the wall folder.
void writeDemoWall(const QString& videosRoot) {
    struct Demo {
        const char* title;
        const char* file;
        const char* type;
        const char* year;
        const char* poster;  // "local", "placeholder" or "none"
        Theme::HuePair hues;
    };
    const Demo demos[] = {
        {"流浪地球2", "流浪地球2.2023.2160p.mkv", "movie", "2023", "local", Theme::kSamplePosters[0]},
        {"漫长的季节", "漫长的季节.S01E01.mp4", "tv", "2023", "local", Theme::kSamplePosters[1]},
        {"Oppenheimer", "Oppenheimer.2023.1080p.mkv", "movie", "2023", "local", Theme::kSamplePosters[2]},
        {"家庭聚会 2024 春节", "VID_20240210_1930.mp4", "other", nullptr, "placeholder", {}},
        {"三体", "三体.S01E05.1080p.mp4", "tv", "2023", "local", Theme::kSamplePosters[3]},
        {"Dune: Part Two", "Dune.Part.Two.2024.mkv", "movie", "2024", "local", Theme::kSamplePosters[4]},
        {"霸王别姬", "霸王别姬.1993.mkv", "movie", "1993", "placeholder", {}},
        {"毕业典礼", "graduation_ceremony.mov", "other", nullptr, "none", {}},
        {"The Last of Us", "The.Last.of.Us.S01E03.mkv", "tv", "2023", "local", Theme::kSamplePosters[5]},
        {"让子弹飞", "让子弹飞.2010.mkv", "movie", "2010", "local", Theme::kSamplePosters[6]},
        {"千与千寻", "Spirited.Away.2001.mkv", "movie", "2001", "local", Theme::kSamplePosters[7]},
        {"宝宝第一次走路", "IMG_0421.MOV", "other", nullptr, "placeholder", {}},
    };
    // The cache JSON is assembled by hand: each item is appended by WallItem::appendJson, with a
    // comma before every item except the first.
    QByteArray cache = R"({"version":1,"items":[)";
    // Modification times count back one day per entry (n = 2 gives newest minus 172 800 s); sizes
    // grow by 137 000 000 bytes per entry.
    const qint64 newest = 1'733'000'000;
    int n = 0;
    for (const Demo& d : demos) {
        WallItem w;
        w.path = videosRoot + u'/' + QString::fromUtf8(d.file);
        // The id is derived from the path and also names the poster file below.
        w.id = WallItem::idOf(w.path);
        w.name = QString::fromUtf8(d.file);
        w.title = QString::fromUtf8(d.title);
        if (d.year) w.year = QString::fromUtf8(d.year);
        w.type = QString::fromUtf8(d.type);
        w.size = 1'500'000'000LL + n * 137'000'000LL;
        w.mtime = newest - n * 86'400;
        w.posterFrom = QString::fromUtf8(d.poster);
        const QString posterFile = FileTable::postersDir() + u'/' + w.id + QStringLiteral(".jpg");
        // "local" draws a poster, "placeholder" asks PosterArt for one (empty bytes if it gives
        // none), and "none" writes no file.
        if (w.posterFrom == QLatin1String("local")) writeFile(posterFile, demoPoster(w.title, d.hues.first, d.hues.second, n));
        if (w.posterFrom == QLatin1String("placeholder")) writeFile(posterFile, PosterArt::_makePlaceholder(w.title, w.year).value_or(QByteArray()));
        if (n) cache += ',';
        w.appendJson(cache);
        ++n;
    }
    cache += "]}";
    writeFile(FileTable::wallCacheFile(), cache);
    // The config lists the sample videos root and a second root, and marks the wall visible to
    // phones.
    writeFile(FileTable::wallConfigFile(), QByteArray(R"({"roots":[")") + videosRoot.toUtf8() + R"(","/home/demo/下载/剧集"],"phoneVisible":true})");
}

// Three seconds of ffmpeg's test picture, for the player's view; "" without ffmpeg.
QString demoClip(const QString& dir) {
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    // Without ffmpeg on PATH the path is empty, and the player page is then opened on an empty
    // path.
    if (ffmpeg.isEmpty()) return {};
    const QString out = dir + QStringLiteral("/城市夜景.mp4");
    QProcess p;
    // ffmpeg's testsrc2 source, 960x540 at 25 frames per second, encoded as MPEG-4 into the given
    // folder, overwriting any earlier file.
    p.start(ffmpeg, {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                     QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=960x540:rate=25:duration=4"), QStringLiteral("-c:v"),
                     QStringLiteral("mpeg4"), QStringLiteral("-q:v"), QStringLiteral("3"), out});
    // Up to 30 seconds; a timeout or a non-zero exit also yields an empty path.
    if (!p.waitForFinished(30'000) || p.exitCode() != 0) return {};
    return out;
}

} // namespace

QString requestedDir(const QStringList& arguments) {
    // kFlag comes from the header; without it there is no output folder, given as an empty string.
    const int at = arguments.indexOf(QLatin1String(kFlag));
    if (at < 0) return {};
    // A flag in last place means the current folder; e.g. [app, flag, shots] gives "shots".
    return at + 1 < arguments.size() ? arguments.at(at + 1) : QStringLiteral(".");
}

QString useTemporaryProfile() {
    // Allocated on the heap and kept by a function-local static, so the folder lives until exit
    // and is removed by its destructor then; an invalid folder returns empty and leaves the
    // environment untouched.
    auto* dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/mirohost-demo-XXXXXX"));  // removed at exit
    if (!dir->isValid()) return {};
    static std::unique_ptr<QTemporaryDir> keep(dir);
    const QByteArray path = dir->path().toUtf8();
    // Both the Unix and the Windows home variables are set, plus the XDG and APPDATA roots, so
    // paths the app and Qt derive from them fall inside the temporary folder.
    qputenv("HOME", path);
    qputenv("USERPROFILE", path);
    qputenv("XDG_CONFIG_HOME", path + "/.config");
    qputenv("APPDATA", path + "/AppData");
    qputenv("XDG_DATA_HOME", path + "/.local/share");
    return dir->path();
}

int render(const QString& dir) {
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(dir));
        return 1;
    }
    // The theme is applied before any widget is built, so every page is styled from its first
    // paint.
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
    // Coroutine factories shared by several environment hooks: each call returns a task that
    // completes at once with the fixed answer.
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
    // Nothing answers at the demo's server: the start page says how to get one.
    env.probeServerAtStart = true;
    // Every probe fails with a refused connection, whatever URL it is given.
    env.probeServer = [](QString) -> QCoro::Task<ServerProbe> {
        ServerProbe silent;
        silent.error = QStringLiteral("Connection refused");
        co_return silent;
    };

    HostModel& m = controller.model();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m.users.push_back(demoUser(QStringLiteral("a1f3c9e2-7d41-4b8e-9c2a-5e6f7a8b9c0d"), QStringLiteral("张伟的 iPhone"), QStringLiteral("c-admin"), now - 86'400'000LL * 12));
    m.users.push_back(demoUser(QStringLiteral("b7e2d4f1-1c3a-4e5b-8d9f-0a1b2c3d4e5f"), QStringLiteral("李娜的手机"), QStringLiteral("c-lina"), now - 86'400'000LL * 3));
    m.users.push_back(demoUser(QStringLiteral("c9d8e7f6-5a4b-4c3d-9e2f-1a0b9c8d7e6f"), QStringLiteral("王强的平板"), QString(), now - 86'400'000LL));
    m.pairCode = QStringLiteral("482913");
    // Tokens number the shares in order; e.g. the second share's token is "demo2x7Kq2Lm9".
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
    // The wall a previous run left, loaded before the pages that count it.
    writeDemoWall(QStringLiteral("/home/demo/视频"));
    detach(controller.wall().init());
    // Waits at most 200 × 25 ms = 5 s for the wall to load, then goes on either way.
    for (int i = 0; i < 200 && !controller.wall().loaded(); ++i) settle(25);
    {
        // What a newcomer sees first: registered, no administrator yet, the boot code as the app's and
        // the browser's QR code beside the pairing code.
        m.state = HostState::registered;
        // Each model edit in this block is followed by notify(HostChange::all), so the one
        // ConnectPage redraws before its next grab.
        controller.notify(HostChange::all);
        Frame frame(new ConnectPage(controller, env));
        // The first page gets a longer settle, so its start-up work, such as the failing probe,
        // has run before the grab.
        settle(120);
        ok &= save(frame.image(), dir, QStringLiteral("start"));
        // The failures, each with its own picture: the self-test's banner, then a server out of reach.
        m.state = HostState::idle;
        selfTest.setFailed(true);
        controller.notify(HostChange::all);
        settle();
        ok &= save(frame.image(), dir, QStringLiteral("start-selftest-failed"));
        selfTest.setFailed(false);
        m.failureReason = QStringLiteral("无法连接信令服务器，请检查网络后重试");
        controller.notify(HostChange::all);
        settle();
        ok &= save(frame.image(), dir, QStringLiteral("start-offline"));
        m.failureReason.reset();
        m.maintenanceMessage = QStringLiteral("服务器升级中，预计 30 分钟后恢复。");
        controller.notify(HostChange::all);
        settle();
        ok &= save(frame.image(), dir, QStringLiteral("start-maintenance"));
        // Cleared before the admin-era pages, so no maintenance message shows on them.
        m.maintenanceMessage.reset();
    }
    // From here on the host has its administrator. The home page shows it online and waiting for
    // phones (a demo host has no connections to count), the pages after it the phones as they last were.
    m.users[0].isAdmin = true;
    m.adminDeviceId = m.users[0].deviceId;
    m.state = HostState::registered;
    QStringList clients;
    // std::exchange moves each client id out and leaves it empty, so the phones show as not
    // connected; the ids are put back by index further down.
    for (HostUser& u : m.users) clients << std::exchange(u.clientId, QString());
    controller.notify(HostChange::all);
    {
        Frame frame(new HomePage(controller, env));
        // Item 0 of the Frame's layout is the page Frame added, which is the HomePage.
        auto* home = static_cast<HomePage*>(frame.window.layout()->itemAt(0)->widget());
        ok &= save(frame.image(), dir, QStringLiteral("home"));
        // The task is detached, not awaited, so its dialog stays open while the code goes on to
        // find and grab it.
        detach(home->editDeviceName());
        QDialog* name = openedDialog(QStringLiteral("deviceNameDialog"));
        // With no dialog found, && yields false without saving, so ok records the missing picture.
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
        // Built directly on the pending request rather than through the app root; the request is
        // cleared afterwards so no later page shows it.
        PageDialog* confirm = makeAdminConfirmDialog(controller, *m.pendingAdminRequest, &frame.window);
        ok &= save(withDialog(frame, confirm), dir, QStringLiteral("admin-request"));
        m.pendingAdminRequest.reset();
        confirm->deleteLater();
        // Cancelling returns the generated hand-over code, so it does not stay valid after the
        // picture is taken.
        controller.users().cancelTransfer(code);
    }
    // QStringList::value gives an empty string for an index past the end, so a user with no saved
    // id stays without one.
    for (size_t i = 0; i < m.users.size(); ++i) m.users[i].clientId = clients.value(qsizetype(i));
    controller.notify(HostChange::all);
    {
        Frame frame(new ShareManagePage(controller, env));
        ok &= save(frame.image(), dir, QStringLiteral("shares"));
        // Uses the first share, which has a remark and no target.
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

    {
        // Transfers: one running, some done today and yesterday, one failed.
        TransferLog& log = controller.transferLog();
        struct Record { const char* name; const char* dir; qint64 total; qint64 done; const char* status; const char* conn; qint64 endAgoMs; const char* client; const char* speed; };
        const Record records[] = {
            {"IMG_20231015_141233.HEIC", "upload", 3'421'772, 3'421'772, "done", "direct", 86'400'000LL + 3'600'000, "李娜的手机", ""},
            {"季度汇报_终版.pptx", "download", 18'874'368, 18'874'368, "done", "relay", 86'400'000LL, "张伟的 iPhone", ""},
            {"家庭相册备份.zip", "download", 2'362'232'012LL, 612'368'384, "error", "relay", 5'400'000, "李娜的手机", ""},
            {"VID_20240210_1930.mp4", "upload", 734'003'200, 734'003'200, "done", "direct", 1'800'000, "张伟的 iPhone", ""},
            {"合同扫描件.pdf", "download", 1023, 1023, "done", "direct", 600'000, "张伟的 iPhone", ""},
            {"流浪地球2.2023.2160p.mkv", "download", 4'831'838'208LL, 1'932'735'283LL, "transferring", "direct", 0, "张伟的 iPhone", "12.6 MB/s"},
        };
        int n = 0;
        for (const Record& r : records) {
            // Added under the client id "c-admin", then given a fixed demo-n id and the fields of
            // its record.
            auto t = log._addTransfer(QString::fromUtf8(r.name), QString::fromUtf8(r.dir), r.total, QStringLiteral("c-admin"));
            t->id = QStringLiteral("demo-%1").arg(++n);
            t->clientName = QString::fromUtf8(r.client);
            t->transferred = r.done;
            t->status = QString::fromUtf8(r.status);
            t->connType = QString::fromUtf8(r.conn);
            t->speed = QString::fromUtf8(r.speed);
            // A running transfer keeps no end time; the others end endAgoMs before now, e.g. 600
            // 000 ms is ten minutes earlier.
            if (t->status != QLatin1String("transferring")) t->endTime = QDateTime::fromMSecsSinceEpoch(now - r.endAgoMs);
        }
        controller.notify(HostChange::all);
        Frame frame(new TransfersPage(controller));
        ok &= save(frame.image(), dir, QStringLiteral("transfers"));
    }
    {
        // The local directory page inside a chosen folder, with pictures and their thumbnails.
        const QString shared = QDir::homePath() + QStringLiteral("/文档/共享资料");
        const QString photos = shared + QStringLiteral("/家庭相册");
        QDir().mkpath(photos + QStringLiteral("/2023 国庆"));
        QDir().mkpath(photos + QStringLiteral("/2024 春节"));
        const char* names[] = {"IMG_0418.jpg", "IMG_0421.jpg", "IMG_0433.jpg", "海边日落.png"};
        for (int i = 0; i < 4; ++i) demoPhoto(1200 + i * 40, 800, Theme::kSamplePhotos[i].first, Theme::kSamplePhotos[i].second).save(photos + u'/' + QString::fromUtf8(names[i]));
        // A text file and a zero-filled video give sizes to list; only the four pictures are image
        // files that can get thumbnails.
        writeFile(photos + QStringLiteral("/相册说明.txt"), QByteArray(2'460, 'x'));
        writeFile(photos + QStringLiteral("/旅行视频.mp4"), QByteArray(1'048'576, '\0'));
        FileBrowser& files = controller.fileBrowser();
        // allDisks off, with a shared folder and a path relative to it, shows the chosen-folder
        // scope; all three are restored after the grab.
        files.allDisks = false;
        files.sharedDir = shared;
        files.localPath = QStringLiteral("家庭相册");
        auto* page = new LocalDirPage(controller);
        Frame frame(page);
        // Waits at most 100 × 50 ms for the four thumbnails, then grabs whatever has loaded.
        for (int i = 0; i < 100 && page->model()->thumbnailsLoaded() < 4; ++i) settle(50);
        settle(50);
        ok &= save(frame.image(), dir, QStringLiteral("local"));
        files.allDisks = true;
        files.sharedDir.reset();
        files.localPath.clear();
    }
    {
        // The poster wall of a library a previous run left, and its settings.
        env.playerAvailable = [] { return true; };
        auto* page = new WallPage(controller, env);
        Frame frame(page);
        // Waits at most 5 s until no poster load is pending and at least one poster is ready.
        for (int i = 0; i < 100 && (page->grid()->loadsPending() > 0 || page->grid()->postersReady() == 0); ++i) settle(50);
        settle(50);
        ok &= save(frame.image(), dir, QStringLiteral("wall"));
        QDialog* settings = page->openSettings();
        ok &= save(withDialog(frame, settings), dir, QStringLiteral("wall-settings"));
        closeDialog(settings);
    }
    {
        // The player on a short clip, its bars shown.
        const QString clip = demoClip(QDir::homePath());
        WallPlayerPage::Options options;
        // Sound is off and OpenGL is not preferred for the player's view.
        options.audio = false;
        options.preferOpenGl = false;
        auto* page = new WallPlayerPage(clip, QStringLiteral("城市夜景"), options);
        Frame frame(page);
        // Waits at most 200 × 25 ms for playback to pass 1.2 s; a null player ends the wait at
        // once.
        for (int i = 0; i < 200 && page->player() && page->player()->positionMs().value_or(0) < 1200; ++i) settle(25);
        if (page->player()) page->player()->setPaused(true);
        // tapVideo toggles the bars, so it is called only when they are hidden and they end up
        // shown.
        if (!page->controlsVisible()) page->tapVideo();
        settle(300);
        ok &= save(frame.image(), dir, QStringLiteral("player"));
    }
    settle(20);
    // The exit code is 0 only if every picture was saved.
    return ok ? 0 : 1;
}

} // namespace Screenshots
