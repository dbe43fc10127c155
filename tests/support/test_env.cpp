/*
 * Fixtures that isolate and observe global state. TempHome points the home and config variables at
 * a temporary folder and restores them on destruction. LogCapture collects log lines from any
 * thread. spinUntil and runTask let synchronous test code wait for event-loop work and coroutines,
 * with a timeout.
 */
#include "support/test_env.h"

#include "core/config.h"
#include "core/machine_id.h"
#include "core/async.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

TempHome::TempHome() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "USERPROFILE", "APPDATA"}) {
        const QByteArray key(name);
        // Records whether each variable existed, so the destructor can unset it rather than set it
        // to empty.
        m_saved.emplace_back(key, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    }
    const QByteArray home = QDir(m_dir.path()).absolutePath().toUtf8();
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", home + "/.config");
    // With these unset, only HOME and XDG_CONFIG_HOME remain to locate the home.
    qunsetenv("USERPROFILE");
    qunsetenv("APPDATA");
    // The cached machine id and configuration are reset after the change, so they are read again
    // from the temporary home; the destructor does the same after restoring.
    MachineId::resetForTests();
    AppConfig::reloadForTests();
}

TempHome::~TempHome() {
    for (const auto& [key, value] : m_saved) {
        if (value) qputenv(key.constData(), *value);
        else qunsetenv(key.constData());
    }
    MachineId::resetForTests();
    AppConfig::reloadForTests();
}

LogCapture::LogCapture() {
    m_id = AppLog::instance().addListener([this](const QString& line) {
        // The mutex guards m_lines because log lines can arrive on other threads.
        std::lock_guard lock(m_mutex);
        m_lines << line;
    });
}

LogCapture::~LogCapture() { AppLog::instance().removeListener(m_id); }

QStringList LogCapture::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

QStringList LogCapture::matching(const QString& needle) const {
    std::lock_guard lock(m_mutex);
    return m_lines.filter(needle);
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // One last check after the deadline, so a condition that became true during the final
        // round still counts.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

bool runTask(QCoro::Task<> task, int timeoutMs) {
    auto finished = std::make_shared<bool>(false);
    // The wrapper sets a shared flag once the task completes. Because the coroutine shares
    // ownership, the flag stays valid after runTask has returned on timeout.
    detach([](QCoro::Task<> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
        co_await std::move(t);
        *flag = true;
    }(std::move(task), finished));
    // Returns false on timeout; the task keeps running, detached.
    return spinUntil([&] { return *finished; }, timeoutMs);
}
