#include "core/app_log.h"

#include "core/file_table.h"
#include "core/serial_queue.h"
#include "core/version.h"

#include <QCoreApplication>
#include <QThread>

#include <QDir>
#include <QFile>
#include <QFileInfo>


#include <cstdio>

namespace {
std::mutex g_consoleMutex;
}

AppLog::AppLog() : m_writer(std::make_unique<SerialQueue>()) {
    // flush() hears back on the queue's thread: the event loop's, whoever logged first.
    if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() != QThread::currentThread())
        m_writer->moveToThread(app->thread());
}

// The queue writes every line still queued before it goes.
AppLog::~AppLog() = default;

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
            if (!m_initRequested || (!m_initPending && m_file.isEmpty())) return;
        }
        m_writer->post([this, bytes = line.toUtf8() + '\n'] { appendLine(bytes); });
    } catch (...) {
        // Logging never fails towards the caller.
    }
}

void AppLog::init(const QString& folder) {
    const QString where = folder.isEmpty() ? FileTable::logDir() : folder;
    {
        std::lock_guard lock(m_mutex);
        m_initRequested = true;
        m_initPending = true;
    }
    // Lines logged from now on are queued behind it, so they follow the start line.
    m_writer->post([this, where] { doInit(where); });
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
    m_initPending = false;
    if (!failure.isEmpty()) {
        m_file.clear();  // the lines queued behind find no file and are dropped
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

bool AppLog::flushBlocking(int timeoutMs) { return m_writer->waitIdle(timeoutMs); }

QCoro::Task<> AppLog::flush() {
    if (m_writer->waitIdle(0)) co_return;
    auto drained = m_writer->drained();
    co_await std::move(drained);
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
    // Behind every line queued so far, like any other use of the file.
    auto reading = m_writer->call<QString>([this] { return readLogNow(); });
    const QString text = co_await std::move(reading);
    co_return text;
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
