/*
 * Checks in a child process that the P2P connection component can be created. _runChild starts
 * this program with the self-test argument, or a command set by setChildCommand, and reads its
 * phase and result lines. It kills the child past a time limit, and classifySelfTestExit turns the
 * exit into a SelfTestFailure or none. A failure sets the user warning, logs the child's output
 * and uploads the log. One shared Run per check lets runCheck, gate and rerun callers wait on one
 * result through a Latch. A marker left by markPcStart and not removed by clearPcMarker is
 * reported by checkStaleMarker.
 */
#include "maintenance/webrtc_guard.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/cancelled.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/file_table.h"
#include "core/machine_id.h"
#include "core/version.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QScopeGuard>
#include <QUrl>
#include <QUrlQuery>

#include <QCoroSignal>

#include <exception>
#include <map>
#include <stdexcept>

namespace {

const QString kTag = QStringLiteral("selftest");
// A line starting with either prefix sets the phase or the result; the rest of the line, trimmed,
// is the value.
const QString kPhasePrefix = QStringLiteral("P2P_SELFTEST_PHASE=");
const QString kResultPrefix = QStringLiteral("P2P_SELFTEST_RESULT=");
const QString kSelfTestArgument = QStringLiteral("--webrtc-selftest");
// Only the last 2000 characters of stderr go into a failure's detail, and only the last 1500 of
// stdout into the log.
constexpr qsizetype kStderrTailChars = 2000;
constexpr qsizetype kOutputTailChars = 1500;

// A one-way gate a coroutine can wait on; opening it twice is harmless, and waiting on an
// open gate returns at once.
class Latch : public QObject {
    Q_OBJECT
public:
    bool isOpen() const { return m_open; }
    void open() {
        if (m_open) return;
        m_open = true;
        Q_EMIT opened();
    }
    // m_open is checked first, so a latch opened before the wait does not hang on a signal already
    // emitted.
    QCoro::Task<> wait() {
        if (m_open) co_return;
        auto opening = qCoro(this, &Latch::opened);
        co_await opening;
    }

Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

// For starting a task whose result nobody waits for.
QCoro::Task<> withoutResult(QCoro::Task<bool> task) { co_await std::move(task); }

// Example: a 5000-character text with chars 2000 keeps characters 3000 to 4999.
QString tail(const QString& text, qsizetype chars) { return text.size() > chars ? text.right(chars) : text; }

// The child is gone or never came: nothing of it may outlive its run, yet deleting a
// running QProcess would block until it ends. A child that ignored the kill is left to end
// on its own and cleaned up then.
void disposeProcess(QProcess* process) {
    // Drops every connection from the process, including the run's lambdas that reference its
    // locals, before the run's frame goes away.
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // A running process is deleted only when it finishes; one that never ends keeps its QProcess
    // alive.
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

QJsonValue textOrNull(const QJsonValue& value) {
    // Username and credential become a string or null so the saved file has one type, e.g. a
    // numeric username 12345 is saved as "12345".
    if (value.isNull() || value.isUndefined()) return QJsonValue(QJsonValue::Null);
    if (value.isString()) return value;
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
    const QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

} // namespace

// ---------------------------------------------------------------------------------------
// Classification

QString selfTestFailureKindName(SelfTestFailureKind kind) {
    switch (kind) {
    case SelfTestFailureKind::nativeCrash: return QStringLiteral("nativeCrash");
    case SelfTestFailureKind::appError: return QStringLiteral("appError");
    case SelfTestFailureKind::timeout: return QStringLiteral("timeout");
    }
    return {};
}

qint64 selfTestExitCode(QProcess::ExitStatus status, int code) {
    // A signal number is small and positive; a Windows crash code is at or above 0x80000000
    // and so arrives negative. Telling them apart by value keeps this free of OS checks.
    if (status == QProcess::CrashExit && code > 0 && code < 128) return 128 + code;
    // Examples: a Linux SIGSEGV crash (CrashExit, code 11) gives 139; a Windows crash code arrives
    // as a negative int and, read as unsigned, gives e.g. 0xC0000005; a normal exit with code 2
    // stays 2.
    return qint64(quint32(code));
}

std::optional<QString> selfTestExitMeaning(qint64 exitCode) {
    // Keys are exit codes as selfTestExitCode produces them, so signals appear as 128 plus the
    // signal number; an unknown code gives none.
    static const std::map<qint64, QString> meanings = {
        // Windows exception codes.
        {0xC0000005, QStringLiteral("内存访问冲突")},
        {0xC0000006, QStringLiteral("页面错误（磁盘/内存异常）")},
        {0xC000001D, QStringLiteral("非法指令（CPU 指令集不兼容）")},
        {0xC00000FD, QStringLiteral("栈溢出")},
        {0xC0000135, QStringLiteral("缺少系统组件（DLL 未找到）")},
        {0xC0000142, QStringLiteral("组件初始化失败（DLL 初始化）")},
        {0xC0000374, QStringLiteral("堆损坏")},
        {0xC0000409, QStringLiteral("安全检查失败（快速失败）")},
        {0xC000041D, QStringLiteral("用户回调中未处理异常")},
        {0xC06D007E, QStringLiteral("组件未找到（延迟加载失败）")},
        // Linux signals, as 128 + signal number.
        {128 + 4, QStringLiteral("非法指令（SIGILL）")},
        {128 + 6, QStringLiteral("程序中止（SIGABRT）")},
        {128 + 7, QStringLiteral("总线错误（SIGBUS）")},
        {128 + 8, QStringLiteral("算术异常（SIGFPE）")},
        {128 + 11, QStringLiteral("内存访问冲突（SIGSEGV）")},
    };
    const auto it = meanings.find(exitCode);
    if (it == meanings.end()) return std::nullopt;
    return it->second;
}

QString SelfTestFailure::exitCodeHex() const {
    // Empty when no code is known, as for timeouts and app errors.
    if (!exitCode) return {};
    // Eight upper-case hex digits: 139 gives "0x0000008B".
    return QStringLiteral("0x") + QStringLiteral("%1").arg(quint32(*exitCode), 8, 16, QLatin1Char('0')).toUpper();
}

QString SelfTestFailure::describe() const {
    switch (kind) {
    case SelfTestFailureKind::timeout: return QStringLiteral("连接组件无响应（自检超时）");
    case SelfTestFailureKind::appError: {
        QString text = QStringLiteral("连接组件创建失败");
        // The detail, the child's result line or its stderr tail, is bracketed only when
        // non-empty.
        if (detail && !detail->isEmpty()) text += QStringLiteral("（") + *detail + QStringLiteral("）");
        return text;
    }
    case SelfTestFailureKind::nativeCrash: {
        QString text = QStringLiteral("连接组件原生崩溃（错误码 ") + exitCodeHex();
        if (exitCode) {
            if (const auto meaning = selfTestExitMeaning(*exitCode)) text += QStringLiteral("，") + *meaning;
        }
        // An empty phase means the child reported none before dying, so it is named as program
        // initialisation.
        text += QStringLiteral("，阶段: ") + (phase.isEmpty() ? QStringLiteral("程序初始化") : phase);
        return text + QStringLiteral("）");
    }
    }
    return {};
}

void SelfTestChildOutput::addLine(const QString& line) {
    // Every line is kept for the log; when the child repeats phase or result lines, the last one
    // wins.
    lines += line + QLatin1Char('\n');
    if (line.startsWith(kPhasePrefix)) phase = line.mid(kPhasePrefix.size()).trimmed();
    else if (line.startsWith(kResultPrefix)) result = line.mid(kResultPrefix.size()).trimmed();
}

std::optional<SelfTestFailure> classifySelfTestExit(std::optional<qint64> exitCode, const QString& phase,
                                                    const QString& result, const QString& stderrTail,
                                                    bool timedOut) {
    // Only a native crash carries its code: for the others the code says nothing more.
    if (timedOut) return SelfTestFailure{SelfTestFailureKind::timeout, std::nullopt, phase, std::nullopt};
    // Exit 0 alone is not a pass: without an "ok" result line it falls through to nativeCrash, as
    // does a run with no exit code.
    if (exitCode == 0 && result == QLatin1String("ok")) return std::nullopt;
    // Codes 3 and 2 are the child's own verdicts: its internal timeout and a failed creation.
    if (exitCode == 3)
        return SelfTestFailure{SelfTestFailureKind::timeout, std::nullopt, phase,
                               QStringLiteral("子进程内部超时（组件无响应）")};
    if (exitCode == 2)
        return SelfTestFailure{SelfTestFailureKind::appError, std::nullopt, phase,
                               result.isEmpty() ? stderrTail : result};
    return SelfTestFailure{SelfTestFailureKind::nativeCrash, exitCode, phase, stderrTail};
}

// ---------------------------------------------------------------------------------------
// The guard

// One self-test run, shared by everyone who waits for it.
struct WebRtcGuard::Run {
    // Opens when the run's outcome is known, or when the run threw with the outcome still none.
    Latch done;
    // None means the check passed, or was skipped because the child could not start.
    std::optional<SelfTestFailure> outcome;
};

WebRtcGuard::WebRtcGuard(Clock& clock, QObject* parent)
    : QObject(parent), baseUrl(AppConfig::current().serverUrl), m_clock(clock) {
    m_http = new QNetworkAccessManager(this);
}

WebRtcGuard::~WebRtcGuard() = default;

WebRtcGuard& WebRtcGuard::instance() {
    // Never destroyed: it may still be referenced by coroutines when the program ends, and
    // the network objects must not outlive the application object in a static destructor.
    static WebRtcGuard* guard = new WebRtcGuard(Clock::system());
    return *guard;
}

void WebRtcGuard::setChildCommand(const QString& program, const QStringList& arguments) {
    // Replaces the default of this executable with the self-test argument for every later run.
    m_childProgram = program;
    m_childArguments = arguments;
}

void WebRtcGuard::_setWarning(const std::optional<QString>& text) {
    // Emits only on a real change, so setting the same warning again does not re-signal.
    if (m_warning == text) return;
    m_warning = text;
    Q_EMIT warningChanged();
}

QCoro::Task<std::optional<SelfTestFailure>> WebRtcGuard::runCheck(std::optional<QJsonObject> turnConfig) {
    // The TURN config is written before joining, so a run started by this call reads it; a run
    // already under way is joined as it is.
    if (turnConfig) _saveTurnConfig(*turnConfig);
    return _outcomeOf(_ensureCheck());
}

// Starts the check if none exists, otherwise waits for the existing one; without rerun, a guard
// runs the child once.
QCoro::Task<std::optional<SelfTestFailure>> WebRtcGuard::gate() { return _outcomeOf(_ensureCheck()); }

QCoro::Task<std::optional<SelfTestFailure>> WebRtcGuard::rerun() {
    // Whoever still waits on the old run gets its outcome; new callers get the new one.
    m_check.reset();
    return runCheck();
}

std::shared_ptr<WebRtcGuard::Run> WebRtcGuard::_ensureCheck() {
    // _drive runs unawaited; the handler logs any exception that escapes the run.
    if (!m_check) {
        m_check = std::make_shared<Run>();
        detach(_drive(m_check), [](const QString& error) {
            AppLog::w(kTag, QStringLiteral("自检运行异常"), error);
        });
    }
    return m_check;
}

QCoro::Task<> WebRtcGuard::_drive(std::shared_ptr<Run> run) {
    // The run's latch opens in every case, so no waiter is left hanging.
    try {
        auto child = _runChild();
        // The shared_ptr held by this frame keeps the Run alive even after rerun drops m_check.
        run->outcome = co_await std::move(child);
    } catch (...) {
        // Opened before rethrowing, so waiters wake with the outcome still none.
        run->done.open();
        throw;
    }
    run->done.open();
}

QCoro::Task<std::optional<SelfTestFailure>> WebRtcGuard::_outcomeOf(std::shared_ptr<Run> run) {
    // Holding run keeps its outcome readable after rerun replaces m_check.
    auto finishing = run->done.wait();
    co_await finishing;
    // A copy: QCoro's co_return moves from any non-const lvalue it is given, and the outcome
    // is kept for every later caller.
    const std::optional<SelfTestFailure> outcome = run->outcome;
    co_return outcome;
}

void WebRtcGuard::_saveTurnConfig(const QJsonObject& turnConfig) {
    const QJsonValue urls = turnConfig.value(QLatin1String("urls"));
    // A config without a non-empty urls array leaves any earlier file as it was.
    if (!urls.isArray() || urls.toArray().isEmpty()) return;
    const QJsonObject saved{
        {QStringLiteral("urls"), urls},
        {QStringLiteral("username"), textOrNull(turnConfig.value(QLatin1String("username")))},
        {QStringLiteral("credential"), textOrNull(turnConfig.value(QLatin1String("credential")))},
    };
    const QString path = FileTable::selftestTurnFile();
    QString error;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = QStringLiteral("无法创建目录 ") + QFileInfo(path).absolutePath();
    } else {
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves the old file whole.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(saved).toJson(QJsonDocument::Compact)) < 0 ||
            !file.commit())
            error = file.errorString();
    }
    // Any failure is logged and otherwise ignored; the check still runs.
    if (!error.isEmpty()) AppLog::w(kTag, QStringLiteral("写入自检 TURN 配置失败（忽略）"), error);
}

QCoro::Task<std::optional<SelfTestFailure>> WebRtcGuard::_runChild() {
    const qint64 startedAt = m_clock.nowMs();
    // Without setChildCommand, the child is this program's own executable with the self-test
    // argument.
    const QString program = m_childProgram ? *m_childProgram : Platform::executablePath();
    const QStringList arguments = m_childProgram ? m_childArguments : QStringList{kSelfTestArgument};

    // Owned here until the end of the run; handed to disposeProcess rather than deleted.
    QProcess* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Standard input comes from the null device, so the child never waits on input from this
    // process.
    process->setStandardInputFile(QProcess::nullDevice());
    // The child ends with this process; it is told which one that is, so that it also ends when this one is
    // gone before the child could tie its life to it (a crash right after the start).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MIROHOST_PARENT_PID"), QString::number(QCoreApplication::applicationPid()));
    process->setProcessEnvironment(environment);

    SelfTestChildOutput output;
    QByteArray pendingStdout;
    QByteArray stderrBytes;
    // exited and startFailed are set by the signal lambdas below; ended opens on exit, on a failed
    // start or when the limit passes.
    bool exited = false;
    bool startFailed = false;
    std::optional<qint64> exitCode;
    Latch ended;

    // Lines are cut on the raw bytes: a '\n' never occurs inside a UTF-8 sequence.
    auto takeLines = [&output, &pendingStdout](bool atEnd) {
        // Example: pending "a\r\nb" yields the line "a" and keeps "b" until more bytes or the end
        // arrive.
        for (qsizetype at = pendingStdout.indexOf('\n'); at >= 0; at = pendingStdout.indexOf('\n')) {
            QByteArray line = pendingStdout.left(at);
            pendingStdout.remove(0, at + 1);
            if (line.endsWith('\r')) line.chop(1);
            output.addLine(QString::fromUtf8(line));
        }
        // At the end, a last line without '\n' still counts, so a final result line is not lost.
        if (atEnd && !pendingStdout.isEmpty()) {
            output.addLine(QString::fromUtf8(pendingStdout));
            pendingStdout.clear();
        }
    };
    auto readStdout = [process, &pendingStdout, &takeLines] {
        pendingStdout += process->readAllStandardOutput();
        takeLines(false);
    };
    connect(process, &QProcess::readyReadStandardOutput, this, readStdout);
    connect(process, &QProcess::readyReadStandardError, this,
            [process, &stderrBytes] { stderrBytes += process->readAllStandardError(); });
    // These lambdas capture this frame's locals by reference; disposeProcess disconnects them
    // before the frame ends.
    connect(process, &QProcess::finished, this, [&](int code, QProcess::ExitStatus status) {
        exited = true;
        exitCode = selfTestExitCode(status, code);
        ended.open();
    });
    connect(process, &QProcess::errorOccurred, this, [&](QProcess::ProcessError error) {
        // Other errors, such as a crash, are followed by finished and handled there.
        if (error == QProcess::FailedToStart) {
            startFailed = true;
            ended.open();
        }
    });

    bool timedOut = false;
    // An empty program counts as a failed start and is never started.
    if (program.isEmpty()) startFailed = true;
    else process->start();
    // Also skips the wait when start() already reported FailedToStart.
    if (!startFailed) {
        try {
            // The limit opens the same latch, so the wait ends on exit, failed start or time
            // limit, whichever comes first.
            std::unique_ptr<ClockTimer> limit = m_clock.once(kChildLimitMs, &ended, [&ended] { ended.open(); });
            auto waiting = ended.wait();
            co_await waiting;
            // Neither an exit nor a failed start: the limit passed.
            if (!exited && !startFailed) {
                timedOut = true;
                // After the kill, finished is awaited for at most kAfterKillLimitMs; a child still
                // running after that is left to disposeProcess.
                process->kill();
                Latch afterKill;
                const QMetaObject::Connection killed =
                    connect(process, &QProcess::finished, &afterKill, [&afterKill] { afterKill.open(); });
                std::unique_ptr<ClockTimer> grace =
                    m_clock.once(kAfterKillLimitMs, &afterKill, [&afterKill] { afterKill.open(); });
                auto dying = afterKill.wait();
                co_await dying;
                // Only the temporary connection is removed; afterKill ends with this scope.
                disconnect(killed);
            }
        } catch (...) {
            // rethrowCancellation runs first; for anything it lets through, the run continues
            // below with no exit code.
            rethrowCancellation();
            // Anything else going wrong while waiting leaves the run without an exit code.
            exitCode.reset();
        }
    }

    // A child that could not start skips the self-test: none is returned and no warning is set.
    if (startFailed) {
        disposeProcess(process);
        AppLog::w(kTag, QStringLiteral("自检子进程启动失败（跳过自检）"));
        co_return std::nullopt;
    }

    // What the pipes still hold belongs to the run; after that neither stream is read.
    if (process->state() == QProcess::NotRunning || exited) {
        pendingStdout += process->readAllStandardOutput();
        stderrBytes += process->readAllStandardError();
    }
    takeLines(true);
    disposeProcess(process);
    const qint64 elapsedMs = m_clock.nowMs() - startedAt;

    const QString stderrTail = tail(QString::fromUtf8(stderrBytes).trimmed(), kStderrTailChars);
    const std::optional<SelfTestFailure> failure =
        classifySelfTestExit(exited ? exitCode : std::nullopt, output.phase, output.result, stderrTail, timedOut);

    if (!failure) {
        AppLog::i(kTag, QStringLiteral("SELFTEST_OK 环境自检通过（耗时 %1ms）").arg(elapsedMs));
        // Only a warning this check set is cleared, so a stale-marker warning survives a passing
        // check.
        if (m_warningSource == QLatin1String("selftest")) _setWarning(std::nullopt);
        co_return std::nullopt;
    }

    const QString description = failure->describe();
    // Recording the source lets a later passing run clear this warning.
    m_warningSource = QStringLiteral("selftest");
    _setWarning(QStringLiteral("本机 P2P 连接组件自检未通过：") + description +
                QStringLiteral("。\n为避免程序直接退出，已暂停接受手机连接。请点击「上传日志」并联系客服。"));
    AppLog::e(kTag, QStringLiteral("SELFTEST_FAIL kind=%1 code=%2 phase=%3 detail=%4")
                        .arg(selfTestFailureKindName(failure->kind), failure->exitCodeHex(), failure->phase,
                             failure->detail.value_or(QString())));
    AppLog::e(kTag, QStringLiteral("自检子进程输出: ") + tail(output.lines.trimmed(), kOutputTailChars));
    // The upload runs detached, so the failure is returned without waiting for the network.
    detach(withoutResult(uploadLog(QStringLiteral("selftest-fail %1 phase=%2").arg(failure->exitCodeHex(), failure->phase))));
    co_return failure;
}

// ---------------------------------------------------------------------------------------
// The stale marker

void WebRtcGuard::markPcStart(const QString& clientId) {
    // The marker holds the local time and the client id; checkStaleMarker reports it when it is
    // still present at the next start.
    const QString path = FileTable::peerCreateMarkerFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A marker that cannot be written is skipped without a log line.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    const QString text = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
                         QStringLiteral(" clientId=") + clientId;
    file.write(text.toUtf8());
    file.close();
}

void WebRtcGuard::clearPcMarker() { QFile::remove(FileTable::peerCreateMarkerFile()); }

QCoro::Task<> WebRtcGuard::checkStaleMarker() {
    try {
        const QString path = FileTable::peerCreateMarkerFile();
        // No marker means there is nothing to report.
        if (!QFileInfo::exists(path)) co_return;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
        const QString marker = QString::fromUtf8(file.readAll()).trimmed();
        file.close();
        // The marker is removed before the warning is set, so each leftover marker is reported
        // once; an open or remove failure is thrown and logged below without a warning.
        if (!file.remove()) throw std::runtime_error(file.errorString().toStdString());
        m_warningSource = QStringLiteral("stale");
        _setWarning(QStringLiteral("上次使用中，程序在建立 P2P 连接时被强制终止（未能完成建连）。\n"
                                   "常见原因：安全软件拦截或系统组件异常。日志已自动上报，请联系客服处理。"));
        AppLog::e(kTag, QStringLiteral("SELFTEST_STALE 上次建连异常终止: ") + marker);
        auto uploading = uploadLog(QStringLiteral("stale-marker"));
        co_await uploading;
    } catch (const std::exception& e) {
        AppLog::w(kTag, QStringLiteral("残留标记检查失败（忽略）"), QString::fromUtf8(e.what()));
    } catch (...) {
        rethrowCancellation();
        AppLog::w(kTag, QStringLiteral("残留标记检查失败（忽略）"), QStringLiteral("unknown error"));
    }
}

// ---------------------------------------------------------------------------------------
// Log upload

QCoro::Task<LogUpload::Reply> LogUpload::send(TaskScope& scope, Post deliver, QString serverUrl, QString deviceId,
                                              std::optional<QString> reason) {
    // Lines logged just before (the failure being reported, the press of a button) belong in it.
    auto flushing = scope.guard(AppLog::instance().flush());
    co_await std::move(flushing);
    auto reading = scope.guard(AppLog::instance().readLog());
    QString text = co_await std::move(reading);
    // The reason is appended after the log text, e.g. "stale-marker" adds a closing line naming
    // it.
    if (reason) text += QStringLiteral("\n===== 自动上报原因: %1 =====\n").arg(*reason);

    QUrl url(serverUrl + QStringLiteral("/log-upload"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("deviceId"), deviceId);
    query.addQueryItem(QStringLiteral("version"), QString::fromLatin1(kAppVersion));
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("desktop"));
    // Device id, version and platform travel as query items on "/log-upload".
    url.setQuery(query);
    // deliver is the injected Post that does the network request.
    auto posting = deliver(url.toString(), text.toUtf8());
    Reply reply = co_await std::move(posting);
    co_return reply;
}

QCoro::Task<LogUpload::Reply> LogUpload::post(QNetworkAccessManager& http, Clock& clock, TaskScope& scope, QString url,
                                              QByteArray body) {
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain; charset=utf-8"));
    QNetworkReply* reply = http.post(request, body);
    // Also when the wait is cancelled: nothing of this frame may be reached from the reply
    // afterwards, and the reply goes with it.
    const auto release = qScopeGuard([reply] {
        reply->disconnect();
        reply->deleteLater();
    });
    bool timedOut = false;
    // The limit covers only reaching the server: the first uploaded byte or the first headers stop
    // it.
    std::unique_ptr<ClockTimer> connectLimit = clock.once(kConnectLimitMs, reply, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&connectLimit](qint64 sent, qint64) {
        if (sent > 0 && connectLimit) connectLimit->stop();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&connectLimit] {
        if (connectLimit) connectLimit->stop();
    });
    // A reply that is already finished skips the wait.
    if (!reply->isFinished()) {
        const Wakeup finished = scope.wakeup();
        QObject::connect(reply, &QNetworkReply::finished, reply, [finished] { finished.fire(); });
        co_await finished;
    }
    // Stopped before the result is read, so it can no longer abort the reply.
    connectLimit.reset();
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    // Only a missing HTTP status gets an error text; a 500 comes back with its status and body.
    if (result.status == 0)
        result.error = timedOut ? QStringLiteral("连接超时（%1s）").arg(kConnectLimitMs / 1000) : reply->errorString();
    co_return result;
}

QCoro::Task<bool> WebRtcGuard::uploadLog(QString reason) {
    // One message prefix, e.g. "日志自动上报失败(stale-marker)", is used on every failure path of this
    // upload.
    const QString failed = QStringLiteral("日志自动上报失败(%1)").arg(reason);
    // Uploads run unawaited; a guard that goes first cancels its own through m_tasks.
    try {
        // The Post binds this guard's network manager, clock and task scope.
        LogUpload::Post post = [this](QString url, QByteArray body) {
            return LogUpload::post(*m_http, m_clock, m_tasks, std::move(url), std::move(body));
        };
        auto sending = LogUpload::send(m_tasks, std::move(post), baseUrl, MachineId::get(), reason);
        const LogUpload::Reply reply = co_await m_tasks.guard(std::move(sending));
        // No HTTP status means the request got no answer at all.
        if (reply.status == 0) {
            AppLog::w(kTag, failed, reply.error);
            co_return false;
        }
        AppLog::i(kTag, QStringLiteral("日志自动上报(") + reason + QStringLiteral("): HTTP ") + QString::number(reply.status) +
                            QLatin1Char(' ') + QString::fromUtf8(reply.body).trimmed());
        // Every answered status is logged with its body, but only 200 counts as success.
        co_return reply.status == 200;
    } catch (const std::exception& e) {
        AppLog::w(kTag, failed, QString::fromUtf8(e.what()));
    } catch (...) {
        rethrowCancellation();
        AppLog::w(kTag, failed, QStringLiteral("unknown error"));
    }
    // Reached after a caught exception has been logged.
    co_return false;
}

#include "webrtc_guard.moc"
