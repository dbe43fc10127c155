#include "platform/tool_process.h"

#include "platform/win/win_tool_text.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace Platform {

namespace {

// Suspends until the process has left the state it is in now (Starting, or Running). The
// waiter resumes from an event of its own, never inside the process's signal, so the process
// may be deleted right after.
class StateLeft {
public:
    explicit StateLeft(QProcess* process) : m_process(process), m_from(process->state()) {}
    bool await_ready() const { return !m_process || m_process->state() != m_from; }
    void await_suspend(std::coroutine_handle<> waiter) {
        auto fired = std::make_shared<bool>(false);
        m_connection = QObject::connect(m_process, &QProcess::stateChanged, m_process, [this, waiter, fired](QProcess::ProcessState state) {
            if (*fired || state == m_from) return;
            *fired = true;
            QObject::disconnect(m_connection);
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
        });
    }
    void await_resume() const {}

private:
    QPointer<QProcess> m_process;
    QProcess::ProcessState m_from;
    QMetaObject::Connection m_connection;
};

struct LaterDelete {
    void operator()(QProcess* p) const { p->deleteLater(); }
};

} // namespace

QString ToolRun::errText() const { return QString::fromLocal8Bit(err).trimmed(); }
QString ToolRun::outText() const { return QString::fromLocal8Bit(out); }

QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, QByteArray input, std::function<void()> onStarted) {
    ToolRun run;
    std::unique_ptr<QProcess, LaterDelete> process(new QProcess);
    process->setProgram(program);
#ifdef Q_OS_WIN
    // The exact command line the text tests check (quotes inside arguments included).
    process->setNativeArguments(WinTools::commandLine(arguments));
#else
    process->setArguments(arguments);
#endif
    process->start(QIODevice::ReadWrite);
    while (process->state() == QProcess::Starting) {
        StateLeft started(process.get());
        co_await started;
    }
    // A tool that started may already have ended here; only a failed start counts as one.
    if (process->error() == QProcess::FailedToStart) {
        run.startError = process->errorString();
        co_return run;
    }
    if (!input.isEmpty()) process->write(input);
    process->closeWriteChannel();
    if (onStarted) onStarted();
    while (process->state() != QProcess::NotRunning) {
        StateLeft ended(process.get());
        co_await ended;
    }
    run.out = process->readAllStandardOutput();
    run.err = process->readAllStandardError();
    run.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    co_return run;
}

} // namespace Platform
