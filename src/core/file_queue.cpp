#include "core/file_queue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>


#include <vector>

struct FileQueue::Op {
    enum class Kind { write, read, remove, barrier } kind = Kind::barrier;
    QString path;
    QByteArray bytes;
    std::vector<WriteDone> writeDone;
    ReadResult readResult;
    RemoveResult removeResult;
    std::optional<QString> writeError;
    Wakeup finished;
};

FileQueue::FileQueue(QObject* parent) : QObject(parent) {}

FileQueue::~FileQueue() {
    // What is still waiting goes to the worker, which runs it before the worker itself goes:
    // no save is lost when the program ends. Whoever awaits one of these operations belongs
    // to an owner that is going away with this queue, and is cancelled.
    for (auto& op : m_queue) m_worker.post([op] { _execute(*op); });
    m_queue.clear();
}

void FileQueue::write(const QString& path, QByteArray bytes, WriteDone done) {
    // The newest pending operation on this file is a save that has not started: it simply
    // takes the newer content. Nothing of this file is queued after it, so order holds.
    for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
        Op& pending = **it;
        if (pending.path != path) continue;
        if (pending.kind == Op::Kind::write) {
            pending.bytes = std::move(bytes);
            if (done) pending.writeDone.push_back(std::move(done));
            return;
        }
        break;
    }
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::write;
    op->path = path;
    op->bytes = std::move(bytes);
    if (done) op->writeDone.push_back(std::move(done));
    _enqueue(std::move(op));
}

QCoro::Task<FileQueue::ReadResult> FileQueue::read(QString path) {
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::read;
    op->path = path;
    _enqueue(op);
    const Wakeup finished = op->finished;
    co_await finished;
    co_return op->readResult;
}

QCoro::Task<FileQueue::RemoveResult> FileQueue::remove(QString path) {
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::remove;
    op->path = path;
    _enqueue(op);
    const Wakeup finished = op->finished;
    co_await finished;
    co_return op->removeResult;
}

QCoro::Task<> FileQueue::drained() {
    while (!idle()) {
        auto op = std::make_shared<Op>();
        _enqueue(op);
        const Wakeup finished = op->finished;
        co_await finished;
    }
}

std::shared_ptr<FileQueue::Op> FileQueue::_enqueue(std::shared_ptr<Op> op) {
    op->finished = m_tasks.wakeup();
    m_queue.push_back(op);
    _pump();
    return op;
}

void FileQueue::_pump() {
    if (m_running || m_queue.empty()) return;
    m_running = m_queue.front();
    m_queue.pop_front();
    std::shared_ptr<Op> op = m_running;
    m_worker.post([op] { _execute(*op); }, 0, [this, op] { _finish(op); });
}

void FileQueue::_finish(const std::shared_ptr<Op>& op) {
    m_running.reset();
    for (const WriteDone& done : op->writeDone) done(op->writeError);
    // The next operation starts before anyone resumes: a waiter may end this queue's owner.
    _pump();
    op->finished.fire();
}

void FileQueue::_execute(Op& op) {
    if (op.kind == Op::Kind::barrier) return;
    const QString folder = QFileInfo(op.path).absolutePath();
    if (!QDir().mkpath(folder)) {
        const QString error = QStringLiteral("无法创建目录: ") + folder;
        op.writeError = op.readResult.error = op.removeResult.error = error;
        return;
    }
    switch (op.kind) {
    case Op::Kind::write: {
        QSaveFile file(op.path);
        if (!file.open(QIODevice::WriteOnly)) {
            op.writeError = file.errorString();
            return;
        }
        if (file.write(op.bytes) != op.bytes.size() || !file.commit()) op.writeError = file.errorString();
        return;
    }
    case Op::Kind::read: {
        QFile file(op.path);
        if (!file.exists()) return;
        op.readResult.exists = true;
        if (!file.open(QIODevice::ReadOnly)) {
            op.readResult.error = file.errorString();
            return;
        }
        op.readResult.bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) op.readResult.error = file.errorString();
        return;
    }
    case Op::Kind::remove: {
        QFile file(op.path);
        if (!file.exists()) return;
        op.removeResult.existed = true;
        if (!file.remove()) op.removeResult.error = file.errorString();
        return;
    }
    case Op::Kind::barrier: return;
    }
}
