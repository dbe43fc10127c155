/*
 * Writes one upload's partial file through a disk queue that runs jobs one after another. `open`
 * creates the folder, decides whether to resume and opens the file, all as one queued job, and
 * returns a writer only when the open succeeded. `append` posts blocks straight to the queue while
 * the queue's bytes in flight stay within the budget. Otherwise it holds them in `m_held` and
 * starts a single `_feed` coroutine, which waits for room and posts them in order. `close` first
 * waits for that feed to drain through the `m_heldGone` wakeup and then queues the flush and
 * close. The shared `File` keeps the open file alive for queued jobs even after the writer is
 * gone.
 */
#include "files/part_writer.h"

#include "core/async.h"
#include "core/cancelled.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <filesystem>
#include <system_error>

struct PartWriter::File {
    std::unique_ptr<QFile> file;
    std::optional<QString> error;  // the first failed write; later writes are skipped
    // Raised after `error` is set, for the event loop to see without waiting for the queue.
    std::atomic<bool> failed{false};
};

// The `isDir` check catches any case where the call left no folder at `folder` while reporting no
// error.
std::optional<QString> makeFolder(const QString& folder) {
    std::error_code error;
    std::filesystem::create_directories(QFileInfo(folder).filesystemAbsoluteFilePath(), error);
    if (error) return QString::fromStdString(error.message());
    if (!QFileInfo(folder).isDir()) return QStringLiteral("not a folder");
    return std::nullopt;
}

namespace {

// The first write failure takes precedence over any flush or close error; once the file is reset,
// a second call returns only the stored error.
std::optional<QString> closeFile(PartWriter::File& f) {
    std::optional<QString> error = f.error;
    if (f.file) {
        if (!f.file->flush() && !error) error = f.file->errorString();
        f.file->close();
        if (f.file->error() != QFileDevice::NoError && !error) error = f.file->errorString();
        f.file.reset();
    }
    return error;
}

} // namespace

PartWriter::PartWriter(SerialQueue& disk, qint64 budget, QString path, std::shared_ptr<File> file)
    : m_disk(disk), m_budget(budget), m_path(std::move(path)), m_file(std::move(file)) {}

QCoro::Task<PartWriter::Opened> PartWriter::open(SerialQueue& disk, qint64 budget, QString folder, QString path, qint64 expected) {
    auto file = std::make_shared<File>();
    std::function<Opened()> prepare = [folder, path, expected, file]() {
        Opened p;
        if ((p.folderError = makeFolder(folder))) return p;
        const QFileInfo info(path);
        // A link counts as existing even when it is broken, so it is never silently overwritten.
        p.partExisted = info.exists() || info.isSymLink();
        if (p.partExisted) {
            // Only a plain file is ever resumed: a link could lead the writes elsewhere.
            p.length = info.isFile() && !info.isSymLink() ? info.size() : 0;
            // Example with expected 1000: a 400-byte plain file resumes at offset 400; a file of 0
            // or 1000 or more bytes, or any link, is anomalous and starts from 0.
            if (p.length <= 0 || p.length >= expected)
                p.anomalous = true;
            else
                p.offset = p.length;
        }
        // A part that is not resumed is deleted first, so the open below creates a new file in its
        // place.
        if (p.offset == 0 && p.partExisted) {
            QFile old(path);
            p.removed = old.remove();
            if (!p.removed) p.removeError = old.errorString();
        }
        file->file = std::make_unique<QFile>(path);
        // Unbuffered: blocks are large anyway, and a full disk must fail the write that met it,
        // with the system's reason, not a flush at the end with none.
        const QIODevice::OpenMode mode = QIODevice::Unbuffered |
            (p.offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::Append);
        // A failed open leaves no file; the job still returns normally, and `open` then creates no
        // writer.
        if (!file->file->open(mode)) {
            p.openError = file->file->errorString();
            file->file.reset();
        }
        return p;
    };
    auto preparing = disk.call<Opened>(std::move(prepare));
    Opened opened = co_await std::move(preparing);
    if (!opened.folderError && !opened.openError) opened.writer = std::make_shared<PartWriter>(disk, budget, path, file);
    co_return opened;
}

std::optional<QString> PartWriter::failure() const {
    // The acquire load pairs with the release store in `_post`, so once the flag is seen, `error`
    // is fully written.
    if (!m_file->failed.load(std::memory_order_acquire)) return std::nullopt;
    return m_file->error;  // set once, before the flag
}

void PartWriter::append(QByteArray block) {
    if (m_closed || block.isEmpty()) return;
    // The direct path is taken only when nothing is held and no feed is running; otherwise a new
    // block could overtake blocks already held.
    if (m_held.empty() && !m_feeding && m_disk.bytesInFlight() <= m_budget) {
        _post(std::move(block));
        return;
    }
    m_heldBytes += block.size();
    m_held.push_back(std::move(block));
    // `m_feeding` keeps it to one feed at a time; the running feed picks up the block just held.
    if (!m_feeding) detach(_feed());
}

void PartWriter::_post(QByteArray block) {
    const qint64 size = block.size();
    m_queuedBytes += size;
    m_disk.post(
        [file = m_file, block = std::move(block)] {
            // After the first failure, every later block is skipped, so the error stays the first
            // one.
            if (file->error || !file->file) return;
            // A write that stops short (the disk filled up in the middle of it) is carried on,
            // so that the failing write gives the system's reason.
            qint64 done = 0;
            while (done < block.size()) {
                const qint64 n = file->file->write(block.constData() + done, block.size() - done);
                // A write that returns 0 or -1 ends the loop; the shortfall is then recorded as
                // the error.
                if (n <= 0) break;
                done += n;
            }
            if (done != block.size()) {
                file->error = file->file->errorString();
                file->failed.store(true, std::memory_order_release);
            }
        },
        size, [self = shared_from_this(), size] { self->m_queuedBytes -= size; });
}

QCoro::Task<> PartWriter::_feed() {
    // Holding itself keeps the writer alive while the coroutine is suspended.
    const std::shared_ptr<PartWriter> self = shared_from_this();
    m_feeding = true;
    while (!m_held.empty()) {
        if (m_disk.bytesInFlight() > m_budget) {
            auto room = m_disk.room(m_budget);
            try {
                co_await std::move(room);
            } catch (const Cancelled&) {
                // The disk queue went away: whoever waits to close ends with this feed.
                m_feeding = false;
                if (m_heldGone) std::exchange(m_heldGone, std::nullopt)->cancel();
                throw;
            }
            // The budget is checked again after waking, since other writers share the same room.
            continue;
        }
        QByteArray block = std::move(m_held.front());
        m_held.pop_front();
        m_heldBytes -= block.size();
        _post(std::move(block));
    }
    m_feeding = false;
    // Wakes a `close` that is waiting; held blocks are now all queued ahead of its close job.
    if (m_heldGone) {
        const Wakeup gone = *m_heldGone;
        m_heldGone.reset();
        gone.fire();
    }
}

QCoro::Task<std::optional<QString>> PartWriter::close() {
    const std::shared_ptr<PartWriter> self = shared_from_this();
    // From now on `append` drops new blocks.
    m_closed = true;
    if (m_feeding) {
        if (!m_heldGone) m_heldGone = Wakeup();
        const Wakeup gone = *m_heldGone;
        co_await gone;
    }
    // The queue runs jobs in order, so this close follows every block posted before it.
    std::function<std::optional<QString>()> closing = [file = m_file] { return closeFile(*file); };
    auto closed = m_disk.call<std::optional<QString>>(std::move(closing));
    const std::optional<QString> error = co_await std::move(closed);
    co_return error;
}

void PartWriter::closeNow(std::function<void(const std::optional<QString>& error)> closed) {
    m_closed = true;
    // Held blocks are posted at once, ignoring the budget, before the close job is queued behind
    // them.
    while (!m_held.empty()) {
        QByteArray block = std::move(m_held.front());
        m_held.pop_front();
        m_heldBytes -= block.size();
        _post(std::move(block));
    }
    m_disk.post([file = m_file, closed = std::move(closed)] {
        const std::optional<QString> error = closeFile(*file);
        if (closed) closed(error);
    });
}
