#pragma once

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QCoroTask>

class SerialQueue;

// The program's single diagnostic log: one UTF-8 file in the log folder, shared with the
// self-test child process. A call formats the line, prints it to the console and queues the
// file write on the log's serial queue, which appends the lines in call order, each with its
// own open-append-close so another process can append between two lines. Callers never
// wait on the disk, from whichever thread they log.
class AppLog {
public:
    static constexpr qint64 kRotateAboveBytes = 2'097'152;
    static constexpr qint64 kReadTailBytes = 500'000;

    AppLog();
    ~AppLog();
    AppLog(const AppLog&) = delete;
    AppLog& operator=(const AppLog&) = delete;

    // The process-wide instance, created on first use.
    static AppLog& instance();

    // Level helpers on the process-wide instance. They never fail towards the caller.
    static void i(const QString& tag, const QString& message);
    static void w(const QString& tag, const QString& message, const std::optional<QString>& error = std::nullopt);
    static void e(const QString& tag, const QString& message, const std::optional<QString>& error = std::nullopt);

    // Prepares the folder and file in the background and rotates an oversized file. Lines
    // logged from this call on are kept and written once the file is ready; lines logged
    // before it reach the console only. `folder` defaults to the log folder of the file table.
    void init(const QString& folder = {});

    void log(char level, const QString& tag, const QString& message, const std::optional<QString>& error = std::nullopt);

    // Blocks until every line queued so far has been written (or `timeoutMs` passed).
    bool flushBlocking(int timeoutMs = 10'000);
    // The same without blocking the event loop.
    QCoro::Task<> flush();

    // The log's text for upload: the whole file up to 500,000 bytes, else its last 500,000
    // bytes decoded with replacement characters; a short note when there is nothing to read.
    QCoro::Task<QString> readLog();
    QString readLogNow() const;

    // The log file once `init` has succeeded, else "".
    QString filePath() const;

    void setConsoleEnabled(bool on) { m_console = on; }

    // Observers of every formatted line (without the newline), called on the logging thread.
    using Listener = std::function<void(const QString& line)>;
    int addListener(Listener listener);
    void removeListener(int id);

    static QString formatLine(const QDateTime& time, char level, const QString& tag, const QString& message,
                              const std::optional<QString>& error = std::nullopt);

private:
    void doInit(const QString& folder);
    void appendLine(const QByteArray& line);
    void printConsole(const QString& line);

    mutable std::mutex m_mutex;  // guards the three fields below
    bool m_initRequested = false;
    bool m_initPending = false;
    QString m_file;
    std::atomic<bool> m_console{true};
    std::unique_ptr<SerialQueue> m_writer;

    std::mutex m_listenerMutex;
    std::vector<std::pair<int, Listener>> m_listeners;
    int m_nextListener = 1;
};
