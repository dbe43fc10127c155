#include "core/app_log.h"

#include "core/file_table.h"
#include "core/version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent>

#include <QCoroFuture>

#include <cstdio>

namespace {
std::mutex g_consoleMutex;
}

AppLog::AppLog() : m_thread([this] { writerLoop(); }) {}

AppLog::~AppLog() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

AppLog& AppLog::instance() {
    static AppLog log;
    return log;
}

void AppLog::i(const QString& tag, const QString& message) { instance().log('I', tag, message); }
void AppLog::w(const QString& tag, const QString& message, const std::optional<QString>& error) {
    instance().log('W', tag, message, error);
}
void AppLog::e(const QString& tag, const QString& message, const std::optional<QString>& error) {
    instance().log('E', tag, message, error);
}

QString AppLog::formatLine(const QDateTime& time, char level, const QString& tag, const QString& message,
                           const std::optional<QString>& error) {
    QString line;
    line.reserve(48 + tag.size() + message.size() + (error ? error->size() + 8 : 0));
    const QDate d = time.date();
    const QTime t = time.time();
    line += QString::number(d.year());
    line += QString::asprintf("-%02d-%02d %02d:%02d:%02d.%03d", d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
    line += QStringLiteral(" [v") + QLatin1String(kAppVersion) + QStringLiteral("][") + QLatin1Char(level) + QStringLiteral("][");
    line += tag;
    line += QStringLiteral("] ");
    line += message;
    if (error) {
        line += QStringLiteral(" | 异常: ");
        line += *error;
    }
    return line;
}

void AppLog::printConsole(const QString& line) {
    if (!m_console) return;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(g_consoleMutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void AppLog::log(char level, const QString& tag, const QString& message, const std::optional<QString>& error) {
    try {
        const QString line = formatLine(QDateTime::currentDateTime(), level, tag, message, error);
        printConsole(line);
        {
            std::lock_guard lock(m_listenerMutex);
            for (const auto& [id, listener] : m_listeners) listener(line);
        }
        {
            std::lock_guard lock(m_mutex);
            // Before init nothing reaches the disk; a failed init leaves m_file empty.
            if (!m_initRequested || (!m_pendingInit && m_file.isEmpty())) return;
            m_queue.push_back(line.toUtf8() + '\n');
        }
        m_wake.notify_one();
    } catch (...) {
        // Logging never fails towards the caller.
    }
}

void AppLog::init(const QString& folder) {
    {
        std::lock_guard lock(m_mutex);
        m_initRequested = true;
        m_pendingInit = folder.isEmpty() ? FileTable::logDir() : folder;
    }
    m_wake.notify_one();
}

void AppLog::doInit(const QString& folder) {
    QString file;
    QString failure;
    if (!QDir().mkpath(folder)) {
        failure = QStringLiteral("无法创建目录 ") + folder;
    } else {
        file = QDir(folder).filePath(QStringLiteral("app.log"));
        const QFileInfo info(file);
        if (info.exists() && info.size() > kRotateAboveBytes) {
            const QString rotated = file + QStringLiteral(".1");
            QFile::remove(rotated);        // a failure here is not fatal
            QFile::rename(file, rotated);  // nor here: we keep appending to the old file
        }
        file = QFileInfo(file).absoluteFilePath();
    }
    std::unique_lock lock(m_mutex);
    m_pendingInit.reset();
    if (!failure.isEmpty()) {
        m_file.clear();
        m_queue.clear();
        lock.unlock();
        printConsole(QStringLiteral("AppLog.init 失败: ") + failure);
        return;
    }
    m_file = file;
    lock.unlock();
    // The start line goes first, ahead of anything queued while the folder was prepared.
    const QString line = formatLine(QDateTime::currentDateTime(), 'I', QStringLiteral("log"),
                                    QStringLiteral("=== 日志系统启动: ") + QDir::toNativeSeparators(file) + QStringLiteral(" ==="));
    printConsole(line);
    appendLine(line.toUtf8() + '\n');
}

void AppLog::appendLine(const QByteArray& line) {
    QString path;
    {
        std::lock_guard lock(m_mutex);
        path = m_file;
    }
    if (path.isEmpty()) return;
    // One open-append-close per line keeps the file shareable with the self-test child.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return;
    f.write(line);
    f.close();
}

void AppLog::writerLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || m_pendingInit || (!m_queue.empty() && !m_file.isEmpty()); });
        if (m_pendingInit) {
            const QString folder = *m_pendingInit;
            m_busy = true;
            lock.unlock();
            doInit(folder);
            lock.lock();
            m_busy = false;
            m_idle.notify_all();
            continue;
        }
        if (!m_queue.empty() && !m_file.isEmpty()) {
            QByteArray line = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            lock.unlock();
            appendLine(line);
            lock.lock();
            m_busy = false;
            if (m_queue.empty()) m_idle.notify_all();
            continue;
        }
        if (m_stop) break;
    }
    m_idle.notify_all();
}

bool AppLog::flushBlocking(int timeoutMs) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !m_busy && !m_pendingInit && (m_queue.empty() || m_file.isEmpty());
    });
}

QCoro::Task<> AppLog::flush() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_busy && !m_pendingInit && (m_queue.empty() || m_file.isEmpty())) co_return;
    }
    auto future = QtConcurrent::run([this] { flushBlocking(); });
    co_await future;
}

QString AppLog::filePath() const {
    std::lock_guard lock(m_mutex);
    return m_file;
}

QString AppLog::readLogNow() const {
    const QString path = filePath();
    if (path.isEmpty() || !QFileInfo::exists(path)) return QStringLiteral("（日志文件尚未创建）");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("（读取日志失败: %1）").arg(f.errorString());
    const qint64 size = f.size();
    if (size > kReadTailBytes && !f.seek(size - kReadTailBytes))
        return QStringLiteral("（读取日志失败: %1）").arg(f.errorString());
    const QByteArray bytes = f.read(kReadTailBytes);
    if (bytes.isEmpty() && size > 0) return QStringLiteral("（读取日志失败: %1）").arg(f.errorString());
    // The cut may fall inside a character: invalid sequences become U+FFFD.
    return QString::fromUtf8(bytes);
}

QCoro::Task<QString> AppLog::readLog() {
    auto future = QtConcurrent::run([this] { return readLogNow(); });
    co_return co_await future;
}

int AppLog::addListener(Listener listener) {
    std::lock_guard lock(m_listenerMutex);
    const int id = m_nextListener++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void AppLog::removeListener(int id) {
    std::lock_guard lock(m_listenerMutex);
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}
