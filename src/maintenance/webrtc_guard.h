#pragma once

#include "core/task_scope.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

class Clock;
class QNetworkAccessManager;

// The log as the service server takes it, for the guard's automatic reports and the home page's
// "上传日志给开发者" alike: the log file as UTF-8 text, posted to
// <server>/log-upload?deviceId=…&version=…&platform=desktop.
namespace LogUpload {
struct Reply {
    // 0 when no answer came.
    int status = 0;
    QByteArray body;
    // Why no answer came (status 0), in the network layer's words.
    QString error;
};
// How the request goes out: post() below, or a stand-in in tests.
using Post = std::function<QCoro::Task<Reply>(QString url, QByteArray body)>;

inline constexpr qint64 kConnectLimitMs = 10'000;

// Reads the log, with the lines logged just before, and sends it through `deliver`; `reason`, when
// given, closes the text on a line of its own. Each step comes back only while `scope` lives.
QCoro::Task<Reply> send(TaskScope& scope, Post deliver, QString serverUrl, QString deviceId, std::optional<QString> reason);

// One text/plain POST. The limit is on reaching the server (kConnectLimitMs of `clock`'s time):
// once bytes go out or an answer starts, the transfer may take as long as it needs. The wait
// ends with `scope`.
QCoro::Task<Reply> post(QNetworkAccessManager& http, Clock& clock, TaskScope& scope, QString url, QByteArray body);
} // namespace LogUpload

// How a self-test child ended badly. The names appear in the log.
enum class SelfTestFailureKind { nativeCrash, appError, timeout };
QString selfTestFailureKindName(SelfTestFailureKind kind);

struct SelfTestFailure {
    SelfTestFailureKind kind = SelfTestFailureKind::nativeCrash;
    // The exit code as the non-negative value the system reports (see selfTestExitCode).
    std::optional<qint64> exitCode;
    QString phase;
    std::optional<QString> detail;

    // The sentence shown in the warning banner.
    QString describe() const;
    // "" without an exit code, else "0x" and 8 upper-case hex digits of the code as unsigned 32 bits.
    QString exitCodeHex() const;

    bool operator==(const SelfTestFailure&) const = default;
};

// What the child printed on stdout: the last phase begun, its result line, every line.
struct SelfTestChildOutput {
    QString phase;
    QString result;
    QString lines;

    void addLine(const QString& line);
};

// The code a finished child is classified by. Windows reports a native crash as its
// exception code (0xC0000005, ...), which QProcess hands over as a negative int: it is taken
// as unsigned 32 bits. On Linux a native crash is a signal, and QProcess reports CrashExit
// with the signal number as the code; it becomes 128 + signal, the value a shell reports
// (SIGSEGV -> 139, SIGABRT -> 134), so it can never be confused with the child's own
// exit codes 2 (error) and 3 (internal timeout).
qint64 selfTestExitCode(QProcess::ExitStatus status, int code);

// The meaning of a native crash code for the banner, when it has one.
std::optional<QString> selfTestExitMeaning(qint64 exitCode);

// First matching rule: parent timed out; 0 with "ok" passes; 3 internal timeout; 2 error;
// anything else (also 0 without "ok", or no code) a native crash.
std::optional<SelfTestFailure> classifySelfTestExit(std::optional<qint64> exitCode, const QString& phase,
                                                    const QString& result, const QString& stderrTail,
                                                    bool timedOut);

// Runs the WebRTC component once in a child process before any phone may connect, and turns
// a crash, an error or a hang into a warning banner, blocked connections and an uploaded log.
// A marker written around each peer-connection creation reveals at the next start that the
// process died inside one. The program uses the one instance(); tests make their own.
class WebRtcGuard : public QObject {
    Q_OBJECT
public:
    explicit WebRtcGuard(Clock& clock, QObject* parent = nullptr);
    ~WebRtcGuard() override;

    static WebRtcGuard& instance();

    // The body of the "--webrtc-selftest" child mode; returns the process exit code.
    static int runSelfTestChild();

    // The banner's text; none = no banner.
    const std::optional<QString>& warning() const { return m_warning; }
    // "", "selftest" or "stale": who set the warning.
    const QString& warningSource() const { return m_warningSource; }
    // The service server the log goes to; the controller's connect sets the URL it uses.
    QString baseUrl;

    // Saves `turnConfig` for the child when given, then the shared self-test's outcome.
    QCoro::Task<std::optional<SelfTestFailure>> runCheck(std::optional<QJsonObject> turnConfig = std::nullopt);
    // Awaited before every peer connection: the shared self-test's outcome.
    QCoro::Task<std::optional<SelfTestFailure>> gate();
    // Forgets the last outcome and tests again.
    QCoro::Task<std::optional<SelfTestFailure>> rerun();
    // Whether a self-test has been started (running or done) and is kept.
    bool hasCheck() const { return m_check != nullptr; }

    // Written right before a peer connection is created and deleted right after; errors ignored.
    void markPcStart(const QString& clientId);
    void clearPcMarker();
    // Once after the first frame: a marker left behind means the last run died creating a
    // peer connection.
    QCoro::Task<> checkStaleMarker();

    // Sends the log to the service server; true when it answered 200.
    QCoro::Task<bool> uploadLog(QString reason);

    // The child's command line: this executable with "--webrtc-selftest" unless set (tests).
    void setChildCommand(const QString& program, const QStringList& arguments);

    void _saveTurnConfig(const QJsonObject& turnConfig);
    QCoro::Task<std::optional<SelfTestFailure>> _runChild();

    static constexpr qint64 kChildLimitMs = 25'000;
    static constexpr qint64 kAfterKillLimitMs = 3'000;
    static constexpr qint64 kUploadConnectLimitMs = LogUpload::kConnectLimitMs;

Q_SIGNALS:
    void warningChanged();

private:
    class Run;
    std::shared_ptr<Run> _ensureCheck();
    QCoro::Task<> _drive(std::shared_ptr<Run> run);
    static QCoro::Task<std::optional<SelfTestFailure>> _outcomeOf(std::shared_ptr<Run> run);
    void _setWarning(const std::optional<QString>& text);

    Clock& m_clock;
    QNetworkAccessManager* m_http = nullptr;
    std::optional<QString> m_warning;
    std::shared_ptr<Run> m_check;
    QString m_warningSource;
    std::optional<QString> m_childProgram;
    QStringList m_childArguments;
    TaskScope m_tasks;  // last
};
