#pragma once

#include "core/serial_queue.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

// The host's data files, written off the event loop. Every operation runs on one worker
// thread in the order it was requested, so the operations on one file never interleave and
// a read or a removal sees every save requested before it. A save that has not started yet
// is replaced by a newer save of the same file: the last request decides the content.
// Files are written whole (a temporary file renamed over the old one), and their folder is
// created with its parents first. Results are delivered on the owner's thread.
class FileQueue : public QObject {
    Q_OBJECT
public:
    struct ReadResult {
        bool exists = false;
        QByteArray bytes;
        std::optional<QString> error;
    };
    struct RemoveResult {
        bool existed = false;
        std::optional<QString> error;
    };
    using WriteDone = std::function<void(const std::optional<QString>& error)>;

    explicit FileQueue(QObject* parent = nullptr);
    // Finishes every operation still queued (saves must not be lost when the program ends).
    ~FileQueue() override;

    void write(const QString& path, QByteArray bytes, WriteDone done = {});
    QCoro::Task<ReadResult> read(QString path);
    QCoro::Task<RemoveResult> remove(QString path);
    // Completes when every operation requested so far has finished.
    QCoro::Task<> drained();
    bool idle() const { return !m_running && m_queue.empty(); }

private:
    struct Op;
    std::shared_ptr<Op> _enqueue(std::shared_ptr<Op> op);
    void _pump();
    static void _execute(Op& op);
    void _finish(const std::shared_ptr<Op>& op);

    // Operations wait here, where a newer save can still replace an older one; the worker
    // gets one at a time.
    std::deque<std::shared_ptr<Op>> m_queue;
    std::shared_ptr<Op> m_running;
    SerialQueue m_worker;
    TaskScope m_tasks;  // last: whoever awaits a read, removal or drain is cancelled first
};
