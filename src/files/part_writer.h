#pragma once

#include "core/serial_queue.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

#include <QCoroTask>

// The partial file of one upload, as the event loop sees it. Blocks are appended in arrival
// order and reach the disk in that order through the disk queue; append() never waits.
// The queue is shared: while more than `budget` bytes of all writers wait on it, a writer
// holds its further blocks and hands them over as the disk catches up, so other disk work
// (another upload's preparation, a close, a rename) never queues behind a whole backlog.
// unwritten() is what this upload holds in memory, for the receiver to bound.
// Creates a folder with its parents (on a worker: it touches the disk); the error text, or none.
std::optional<QString> makeFolder(const QString& folder);

class PartWriter : public std::enable_shared_from_this<PartWriter> {
public:
    // What opening found on disk, for the receiver to log and answer with.
    struct Opened {
        std::optional<QString> folderError;
        bool partExisted = false;
        qint64 length = 0;      // of the partial file found
        qint64 offset = 0;      // where the receive resumes (0 = from the start)
        bool anomalous = false; // a partial file that cannot be the start of this upload
        bool removed = false;   // a left-over partial file was deleted
        std::optional<QString> removeError;
        std::optional<QString> openError;
        std::shared_ptr<PartWriter> writer;  // set when the file is open
    };

    // Creates `folder`, decides the resume offset from the partial file at `path` (resumed
    // when 0 < length < expected, else started afresh) and opens it, all on the disk queue.
    static QCoro::Task<Opened> open(SerialQueue& disk, qint64 budget, QString folder, QString path, qint64 expected);

    const QString& path() const { return m_path; }
    void append(QByteArray block);
    qint64 unwritten() const { return m_heldBytes + m_queuedBytes; }
    // The reason a block could not be written (a full disk, a vanished drive), once one failed.
    std::optional<QString> failure() const;

    // Hands over what is still held, then flushes and closes the file; completes with the
    // first failure of a write or of the close, or none.
    QCoro::Task<std::optional<QString>> close();
    // The same without waiting for room, for an owner that is going away: everything is
    // queued at once (the queue runs it before it ends). `closed` runs on the disk queue.
    void closeNow(std::function<void(const std::optional<QString>& error)> closed = {});

    struct File;  // the open file; touched only on the disk queue
    PartWriter(SerialQueue& disk, qint64 budget, QString path, std::shared_ptr<File> file);

private:
    void _post(QByteArray block);
    QCoro::Task<> _feed();

    SerialQueue& m_disk;
    const qint64 m_budget;
    const QString m_path;
    std::shared_ptr<File> m_file;
    std::deque<QByteArray> m_held;
    qint64 m_heldBytes = 0;
    qint64 m_queuedBytes = 0;
    bool m_feeding = false;
    bool m_closed = false;
    std::optional<Wakeup> m_heldGone;
};
