// Phones' control messages through the host's real protocol entry (`_onRawData`): the
// router's parsing, throttle and gate, and the handlers every area registers, on a real
// HostController built the way the controller tests build it (tests/host/host_test_support.h:
// a recording server link and recording sessions, a fake clock) in a fresh profile folder
// for every input.
//
// The host has five phones, joined as phones join: the administrator (with the boot code), a
// user (with an activation code), a guest admitted through a share of a folder in the shared
// folder, a user whose connection password this session has not given yet, and a session with
// no user record. The visible scope is a folder of the temporary tree holding a text file, a
// picture and a video; remote power and automatic logon answer from a stand-in that runs
// nothing. An input is up to kMaxMessages lines, each one message: its first byte names the
// phone ('A', 'U', 'S', 'L', 'X'; lower case sends the rest as a binary frame, upper case as
// text; any other byte picks a phone by its value) and the rest is the frame's content.
//
// After each message the host runs until it is quiet (its event loop, its workers, its file
// queue, 40 s of its clock); then what the code promises must hold:
// - a message the router dispatched got an answer to its sender, or was logged as failed
//   ("处理消息失败: {type}"), as refused by the password gate or as not supported, unless
//   its handler leaves it unanswered by design on that path (silentByDesign below, each with
//   its condition as the code states it);
// - a session still locked by its connection password gets nothing from a type the gate
//   keeps from the handlers, and no message of it changes a file of the profile or of the
//   shared folder, except giving or changing the password;
// - no phone is ever sent a user's stored password hash.
// The admin phone may name any folder of the PC (shares, the backup folder, its listings):
// the process runs in a mount namespace of its own in which everything but the temporary
// tree and libFuzzer's output folders is read-only.
#include "fuzz_support.h"

#include "core/file_table.h"
#include "host/host_test_support.h"
#include "host/remote_power.h"
#include "host/users.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QThread>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr int kMaxMessages = 8;
constexpr qint64 kClockStepMs = 5000;
constexpr int kClockSteps = 8;
constexpr int kSettleLimitMs = 3000;

enum PhoneIndex { admin, user, guest, locked, stranger, phoneCount };
struct Phone {
    char letter;
    const char* clientId;
    const char* deviceId;
};
constexpr Phone kPhones[phoneCount] = {{'A', "c-admin", "dev-admin"},
                                       {'U', "c-user", "dev-user"},
                                       {'S', "c-guest", "dev-guest"},
                                       {'L', "c-locked", "dev-locked"},
                                       {'X', "c-stranger", "dev-stranger"}};
const QString kLockedPassword = QStringLiteral("secret1");

// ---------------------------------------------------------------------------------------
// The sandbox

std::string unescapeMountPath(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size()) {
            out += static_cast<char>(std::strtol(raw.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += raw[i];
        }
    }
    return out;
}

[[noreturn]] void sandboxFail(const char* step) {
    std::fprintf(stderr, "control_message_fuzz: cannot confine writes (%s: %s); not fuzzing without it\n", step, std::strerror(errno));
    std::abort();
}

void writeProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) sandboxFail(path);
    close(fd);
}

// Every mount read-only in a mount namespace of this process's own, except the folders
// given (bound onto themselves first, so they stay writable). Must run while the process has
// one thread only.
void confineWrites(const std::vector<std::string>& writable) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        // Without the right to make one, a user namespace of its own gives it.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) sandboxFail("unshare");
        writeProcFile("/proc/self/setgroups", "deny");
        writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) sandboxFail("private mounts");
    for (const std::string& dir : writable)
        if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) sandboxFail(dir.c_str());
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    std::vector<std::string> points;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        points.push_back(unescapeMountPath(point));
    }
    for (const std::string& point : points) {
        bool keep = false;
        for (const std::string& dir : writable) keep = keep || point == dir || point.rfind(dir + "/", 0) == 0;
        if (keep) continue;
        struct statvfs st {};
        if (statvfs(point.c_str(), &st) != 0) continue;
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
        if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
        if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
        if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
        if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
        if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
        if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
        // Mounts of the container's own that refuse a change stay as they are; "/" must not.
        if (mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0 && point == "/") sandboxFail("read-only /");
    }
    // Checked, not assumed: the root refuses a new file, the temporary tree takes one.
    const std::string probe = "/mirohost-fuzz-probe-" + std::to_string(getpid());
    const int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    if (fd >= 0) {
        close(fd);
        unlink(probe.c_str());
        errno = EEXIST;
        sandboxFail("the root is still writable");
    }
}

std::string absoluteDir(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    std::free(real);
    return out;
}

// The temporary tree and the folders libFuzzer writes to: its corpus folders (arguments that
// are folders) and the folder of its artifact prefix.
std::vector<std::string> writableFolders(int argc, char** argv, const std::string& tree) {
    std::vector<std::string> out{tree};
    const auto add = [&out](const std::string& dir) {
        const std::string abs = absoluteDir(dir);
        if (!abs.empty()) out.push_back(abs);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            if (arg.rfind(flag, 0) != 0) continue;
            const std::string value = arg.substr(std::strlen(flag));
            const size_t slash = value.rfind('/');
            add(slash == std::string::npos ? "." : value.substr(0, slash + 1));
        }
        struct stat st {};
        if (arg[0] != '-' && stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) add(arg);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Quiet

// Counts every event delivered to any object (a filter on the application sees them all).
class EventCounter final : public QObject {
public:
    quint64 count = 0;
    bool eventFilter(QObject*, QEvent*) override {
        ++count;
        return false;
    }
};
EventCounter& eventCounter() {
    static EventCounter* counter = [] {
        auto* c = new EventCounter;
        QCoreApplication::instance()->installEventFilter(c);
        return c;
    }();
    return *counter;
}
quint64 deliveredEvents() { return eventCounter().count; }

// Whether every thread but this one is asleep or stopped (not running, not in uninterruptible I/O).
bool otherThreadsAsleep() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return true;
    const std::string self = std::to_string(gettid());
    bool asleep = true;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || self == entry->d_name) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", entry->d_name);
        const int fd = open(path, O_RDONLY);
        if (fd < 0) continue;
        char text[512];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) continue;
        text[n] = 0;
        const char* name = std::strrchr(text, ')');  // the state follows the name in parentheses
        if (name && name[1] == ' ' && (name[2] == 'R' || name[2] == 'D')) {
            asleep = false;
            break;
        }
    }
    closedir(tasks);
    return asleep;
}

// ---------------------------------------------------------------------------------------
// The host

// Remote power and automatic logon as a system that does everything asked and runs nothing.
class InertPowerSystem final : public PowerSystem {
public:
    Platform::PowerPlan powerPlan(Platform::PowerAction, int delaySeconds) override {
        return {delaySeconds * 1000LL, {QStringLiteral("mirohost-fuzz-inert"), {}}};
    }
    std::optional<Platform::ToolCommand> powerCancelCommand() override { return Platform::ToolCommand{QStringLiteral("mirohost-fuzz-inert"), {}}; }
    QCoro::Task<Platform::ToolRun> run(Platform::ToolCommand, std::function<void()> onStarted) override {
        if (onStarted) onStarted();
        Platform::ToolRun ran;
        ran.exitCode = 0;
        co_return ran;
    }
    QCoro::Task<bool> isElevated() override { co_return true; }
    QCoro::Task<bool> autoLoginEnabled() override { co_return false; }
    QCoro::Task<std::optional<QString>> autoLoginUnavailable() override { co_return std::nullopt; }
    QCoro::Task<bool> enableAutoLogin(QString) override { co_return true; }
    QCoro::Task<bool> disableAutoLogin() override { co_return true; }
};

// The test controller, noting each control message the router was handed.
class FuzzController final : public TestController {
public:
    using TestController::TestController;
    int dispatched = 0;

protected:
    void _onControl(const QString& clientId, const ControlMessage& message) override {
        ++dispatched;
        TestController::_onControl(clientId, message);
    }
};

QByteArray smallJpeg() {
    static const QByteArray bytes = [] {
        QImage image(48, 32, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
        return out;
    }();
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) fuzzFail("writing a seed file");
}

// The profile's and the shared folder's files, by path relative to the temporary tree, with
// a digest of each (folders as "/").
std::map<QString, QByteArray> treeState(const QString& root) {
    std::map<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QByteArray digest = QByteArrayLiteral("/");
        if (!info.isDir()) {
            QFile f(path);
            digest = f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1) : QByteArrayLiteral("?");
        }
        out.emplace(QDir(root).relativeFilePath(path), digest);
    }
    return out;
}

struct FuzzHost {
    TempHome home;
    FakeClock clock;
    RecordingLink* link = nullptr;
    RecordingPeers* peers = nullptr;
    FuzzController controller{clock, recordingNet(link, peers)};
    QString shared;

    FuzzHost() {
        shared = home.path() + QStringLiteral("/shared");
        writeFile(shared + QStringLiteral("/notes.txt"), QByteArrayLiteral("hello from the PC\n"));
        writeFile(shared + QStringLiteral("/photos/cat.jpg"), smallJpeg());
        writeFile(shared + QStringLiteral("/movies/clip.mp4"), QByteArray(4096, '\x01'));
        QDir().mkpath(shared + QStringLiteral("/guest"));
        writeFile(shared + QStringLiteral("/guest/readme.txt"), QByteArrayLiteral("guest folder\n"));
        controller.fileBrowser().allDisks = false;
        controller.fileBrowser().sharedDir = shared;
        controller.remotePower().setSystem(std::make_unique<InertPowerSystem>());

        join(kPhones[admin], controller.codes().ensureBootAdminCode(), std::nullopt);
        join(kPhones[user], controller.codes().generateActCode(), std::nullopt);
        const SharePtr share = controller.shares().createShare(shared + QStringLiteral("/guest"),
                                                               {QStringLiteral("download"), QStringLiteral("upload"), QStringLiteral("delete")});
        if (!share) fuzzFail("the guest's share");
        join(kPhones[guest], std::nullopt, share->token);
        join(kPhones[locked], controller.codes().generateActCode(), std::nullopt);
        HostUser* lockedUser = controller.model().userOfDevice(QString::fromLatin1(kPhones[locked].deviceId));
        if (!lockedUser) fuzzFail("the locked phone's user");
        lockedUser->passwordHash = HostUsers::hashPassword(kLockedPassword);
        controller.users()._saveUsers();
        addSession(kPhones[stranger]);
        if (!controller.model().userOfClient(QString::fromLatin1(kPhones[admin].clientId))->isAdmin) fuzzFail("the administrator");
        quiesce(QDeadlineTimer(kSettleLimitMs));
        peers->sent.clear();
        peers->texts.clear();
    }

    void addSession(const Phone& phone) {
        auto session = std::make_unique<PeerSession>(QString::fromLatin1(phone.clientId), clock);
        session->setChannelOpen(true);
        session->setPathType(PathType::direct);
        controller.peerSessions().addSession(std::move(session));
    }

    void join(const Phone& phone, const std::optional<QString>& code, const std::optional<QString>& token) {
        QJsonObject info{{QStringLiteral("id"), QString::fromLatin1(phone.clientId)},
                         {QStringLiteral("deviceId"), QString::fromLatin1(phone.deviceId)},
                         {QStringLiteral("name"), QStringLiteral("手机 %1").arg(QLatin1Char(phone.letter))}};
        if (code) info.insert(QStringLiteral("activationCode"), *code);
        if (token) info.insert(QStringLiteral("shareToken"), *token);
        const qsizetype kicks = controller.kicks.size();
        link->serverSays(QStringLiteral("host:client-joined"), QJsonObject{{QStringLiteral("clientInfo"), info}});
        if (controller.kicks.size() != kicks) fuzzFail("a phone of the set-up was refused");
        if (!controller.peerSessions().session(QString::fromLatin1(phone.clientId))) addSession(phone);
        else controller.peerSessions().session(QString::fromLatin1(phone.clientId))->setChannelOpen(true);
    }

    // Work the host's areas report as running off its event loop.
    bool busy() {
        const WallLibrary& wall = controller.wall();
        return !controller.fileQueue().idle() || controller.thumbs().runningCount() > 0 || controller.thumbs().waitingCount() > 0 ||
               wall.scanning() || wall.rescanPending() || wall.scraping() || wall.saving() ||
               QThreadPool::globalInstance()->activeThreadCount() > 0;
    }

    // The event loop until the host is quiet, bounded by `deadline`: two rounds in a row in
    // which no event was delivered, no area reports work and every other thread of the
    // process sleeps (a worker's job in progress shows as a running thread, and a finished
    // one has posted its report before it sleeps again).
    void quiesce(const QDeadlineTimer& deadline) {
        for (int quiet = 0; quiet < 2 && !deadline.hasExpired();) {
            const quint64 before = deliveredEvents();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (deliveredEvents() != before || busy() || !otherThreadsAsleep()) {
                quiet = 0;
                QThread::usleep(100);
            } else {
                ++quiet;
            }
        }
    }

    // Runs the host until it is quiet, then moves its clock on kClockSteps times by
    // kClockStepMs, quiet again after each (bounded in time).
    void settle() {
        QDeadlineTimer deadline(kSettleLimitMs);
        quiesce(deadline);
        for (int step = 0; step < kClockSteps && !deadline.hasExpired(); ++step) {
            clock.advance(kClockStepMs);
            quiesce(deadline);
        }
    }

    // The event loop until `done` holds (bounded in time), for answers that come from work
    // that takes longer than settling noticed.
    bool waitFor(const std::function<bool()>& done) {
        QDeadlineTimer deadline(kSettleLimitMs);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(500);
        }
        return done();
    }
};

// ---------------------------------------------------------------------------------------
// What the code promises

// Types the password gate lets through to their handlers for a locked session
// (HostController::_passLockedSession).
const QSet<QString>& gateAllowed() {
    static const QSet<QString> types = {QStringLiteral("auth:verify"), QStringLiteral("auth:change-pwd"), QStringLiteral("client:diag"),
                                        QStringLiteral("recv-stats"), QStringLiteral("recv-error")};
    return types;
}
const QSet<QString>& gateHandled() {
    static const QSet<QString> types = {
        QStringLiteral("user:list"),        QStringLiteral("file:list"),         QStringLiteral("file:delete"),
        QStringLiteral("file:mkdir"),       QStringLiteral("file:download"),     QStringLiteral("file:upload"),
        QStringLiteral("backup:info"),      QStringLiteral("backup:dir-set"),    QStringLiteral("backup:list-dirs"),
        QStringLiteral("backup:mkdir"),     QStringLiteral("user:kick"),         QStringLiteral("user:remove"),
        QStringLiteral("user:create-code"), QStringLiteral("user:revoke-code"),  QStringLiteral("user:create-share"),
        QStringLiteral("user:remove-share"), QStringLiteral("user:update-share"), QStringLiteral("user:power"),
        QStringLiteral("user:auto-login"),  QStringLiteral("file:stream"),       QStringLiteral("thumb:req")};
    return types;
}

struct Sent {
    int phone;
    QJsonObject message;
    // What the host looked like just before it.
    bool senderIsAdmin;
    bool senderHasUser;
    bool senderShareOnly;
    bool adminRequestPending;
    // The sender's upload in progress, if any: its phase and announced size.
    std::optional<UploadReceiver::Phase> uploadPhase;
    qint64 uploadExpected;
};

// Paths on which a handler, by its code, answers nothing and logs no failure.
bool silentByDesign(const Sent& s, const QString& type) {
    const QJsonObject& m = s.message;
    // The host's own types echoed back, and reports that need no answer.
    if (MessageRouter::sentTypes().contains(type)) return true;
    if (type == QLatin1String("download:seek") || type == QLatin1String("recv-stats") || type == QLatin1String("recv-error") ||
        type == QLatin1String("client:diag") || type == QLatin1String("file:stream-stop"))
        return true;
    // A new scrape of the wall's posters only starts; the wall's change reaches the pages.
    if (type == QLatin1String("wall:rescrape")) return true;
    // Only for an administrator; anyone else is ignored.
    if ((type == QLatin1String("user:kick") || type == QLatin1String("user:remove")) && !s.senderIsAdmin) return true;
    // A phone without a user record has no password to give or change.
    if ((type == QLatin1String("auth:verify") || type == QLatin1String("auth:change-pwd")) && !s.senderHasUser) return true;
    // A new request to become the administrator waits for the PC's answer.
    if (type == QLatin1String("user:claim-admin") && s.senderHasUser && !s.senderShareOnly && !s.senderIsAdmin && !s.adminRequestPending)
        return true;
    // The end of an upload that never began; one announced while its file is still being
    // opened or its name decided is answered when that is done.
    if (type == QLatin1String("file-complete") &&
        (!s.uploadPhase || ((*s.uploadPhase == UploadReceiver::Phase::opening || *s.uploadPhase == UploadReceiver::Phase::deciding) &&
                            s.uploadExpected > 0)))
        return true;
    // An upload without a file name is no upload.
    if (type == QLatin1String("file:upload") && m.value(QLatin1String("fileName")).isString() &&
        m.value(QLatin1String("fileName")).toString().isEmpty())
        return true;
    if (type == QLatin1String("file:upload") && !m.contains(QLatin1String("fileName"))) return true;
    return false;
}

bool loggedAsHandled(const QStringList& lines, const QString& type, const QString& clientId) {
    const QString failed = QStringLiteral("处理消息失败: ") + type;
    const QString unsupported = QStringLiteral("暂不支持的消息: %1 [%2]").arg(type, clientId);
    const QString refused = QStringLiteral("未验证连接密码，拒绝请求: %1 [%2]").arg(type, clientId);
    for (const QString& line : lines)
        if (line.contains(failed) || line.contains(unsupported) || line.contains(refused)) return true;
    return false;
}

QString describe(const Sent& s, const QString& type) {
    return QStringLiteral("phone %1, type %2: %3")
        .arg(QString(QLatin1Char(kPhones[s.phone].letter)), type, QString::fromUtf8(QJsonDocument(s.message).toJson(QJsonDocument::Compact)).left(300));
}

[[noreturn]] void broken(const char* promise, const Sent& s, const QString& type) {
    std::fprintf(stderr, "%s\n  %s\n", promise, describe(s, type).toUtf8().constData());
    fuzzFail(promise);
}

} // namespace

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A child process, forked before the sandbox (so outside it), removes the temporary tree once
// this process has ended in whatever way (its end of the pipe closes).
void removeTreeAtEnd(const std::string& tree) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) sandboxFail("pipe");
    const pid_t pid = fork();
    if (pid < 0) sandboxFail("fork");
    if (pid == 0) {
        close(ends[1]);
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        char byte;
        ssize_t got;
        do got = read(ends[0], &byte, 1);
        while (got > 0 || (got < 0 && errno == EINTR));
        nftw(tree.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        _exit(0);
    }
    close(ends[0]);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The temporary tree first, then the sandbox (one thread only so far), then Qt.
    char tree[] = "/dev/shm/mirohost-fuzz-control-XXXXXX";
    char fallback[] = "/tmp/mirohost-fuzz-control-XXXXXX";
    const char* made = mkdtemp(tree);
    if (!made) made = mkdtemp(fallback);
    if (!made) sandboxFail("temporary folder");
    const std::string root = absoluteDir(made);
    removeTreeAtEnd(root);
    confineWrites(writableFolders(*argc, *argv, root));
    setenv("TMPDIR", root.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    // Every site the host could reach is a closed port on loopback.
    for (const char* name : {"MIROHOST_SERVER_URL", "MIROHOST_WEBSITE_URL", "MIROHOST_DOUBAN_URL", "MIROHOST_DOUBAN_MOVIE_URL",
                             "MIROHOST_DOUBAN_IMAGE_URL"})
        setenv(name, "http://127.0.0.1:9", 1);
    setenv("MIROHOST_DOUBAN_IMAGE_DOMAIN", "img.invalid", 1);
    setenv("MIROHOST_STUN_HOSTS_19302", "127.0.0.1", 1);
    setenv("MIROHOST_STUN_HOSTS_3478", "127.0.0.1", 1);
    fuzzSetUp(argc, argv);
    (void)eventCounter();
    (void)smallJpeg();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QList<QByteArray> lines = fuzzBytes(data, size).split('\n');
    if (lines.size() > kMaxMessages) lines.resize(kMaxMessages);
    FuzzHost host;
    LogCapture logs;
    const QString lockedHash = host.controller.model().userOfDevice(QString::fromLatin1(kPhones[locked].deviceId))->passwordHash;
    for (const QByteArray& line : lines) {
        if (line.isEmpty()) continue;
        const uchar selector = static_cast<uchar>(line.front());
        int phone = stranger;
        bool binary = false;
        bool named = false;
        for (int p = 0; p < phoneCount; ++p) {
            if (selector == static_cast<uchar>(kPhones[p].letter) || selector == static_cast<uchar>(kPhones[p].letter | 0x20)) {
                phone = p;
                binary = selector == static_cast<uchar>(kPhones[p].letter | 0x20);
                named = true;
            }
        }
        if (!named) {
            phone = selector % phoneCount;
            binary = (selector / phoneCount) % 2 == 1;
        }
        const QByteArray content = line.mid(1);
        const QString clientId = QString::fromLatin1(kPhones[phone].clientId);

        HostModel& model = host.controller.model();
        const HostUser* sender = model.userOfClient(clientId);
        Sent s{phone,
               QJsonDocument::fromJson(QString::fromUtf8(content).toUtf8()).object(),
               host.controller.users().sessionLocked(clientId) ? false : sender && sender->isAdmin,
               sender != nullptr,
               sender && sender->shareOnly,
               model.pendingAdminRequest.has_value(),
               std::nullopt,
               0};
        if (const auto state = host.controller.uploads().recvStates.value(clientId)) {
            s.uploadPhase = state->phase;
            s.uploadExpected = state->expected;
        }
        const bool lockedNow = host.controller.users().sessionLocked(clientId);
        const std::map<QString, QByteArray> before = lockedNow ? treeState(host.home.path()) : std::map<QString, QByteArray>{};
        const qsizetype sentBefore = host.peers->sent.size();
        const qsizetype linesBefore = logs.lines().size();
        const int dispatchedBefore = host.controller.dispatched;

        host.controller._onRawData(clientId, binary ? QVariant(content) : QVariant(QString::fromUtf8(content)));
        host.settle();

        if (host.controller.dispatched == dispatchedBefore) continue;
        const QString type = s.message.value(QLatin1String("type")).toString();
        const auto answered = [&] {
            for (qsizetype i = sentBefore; i < host.peers->sent.size(); ++i)
                if (host.peers->sent.at(i).first == clientId) return true;
            return false;
        };
        const auto logged = [&] {
            const QStringList all = logs.lines();
            // A refusal of the gate is logged once per phone and type, so an earlier line counts too.
            return loggedAsHandled(all.mid(linesBefore), type, clientId) ||
                   (lockedNow && !gateAllowed().contains(type) && loggedAsHandled(all, type, clientId));
        };
        if (!silentByDesign(s, type) && !host.waitFor([&] { return answered() || logged(); }))
            broken("a dispatched message was neither answered nor logged", s, type);
        const bool anyReply = host.peers->sent.size() > sentBefore;

        if (lockedNow && !gateAllowed().contains(type) && !gateHandled().contains(type) && anyReply)
            broken("the password gate let a refused type answer", s, type);
        if (lockedNow && type != QLatin1String("auth:verify") && type != QLatin1String("auth:change-pwd") &&
            treeState(host.home.path()) != before)
            broken("a locked session changed a file", s, type);
    }

    host.settle();
    // No stored password hash ever leaves the PC.
    QStringList hashes{lockedHash.section(QLatin1Char(':'), 1)};
    for (const HostUser& u : host.controller.model().users)
        if (!u.passwordHash.isEmpty()) hashes << u.passwordHash.section(QLatin1Char(':'), 1);
    for (const auto& [to, message] : host.peers->sent) {
        const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
        for (const QString& hash : hashes)
            if (!hash.isEmpty() && text.contains(hash.toLatin1())) fuzzFail("a password hash was sent to a phone");
    }
    return 0;
}
