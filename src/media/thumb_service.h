#pragma once

#include "core/task_scope.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>

// What one thumbnail is made from; every field travels to the worker by value.
struct ThumbArgs {
    QString path;
    int targetSize = 200;                 // the longer side of a scaled picture
    int quality = 72;                     // JPEG quality of the result
    qint64 maxFileBytes = 25'165'824;     // larger source files get no thumbnail
    qint64 maxPixels = 67'108'864;        // width × height as the file's header announces it
};

// The pure generation step, run on a worker: the source file's bytes in, JPEG bytes out, or
// nothing for anything that is not a readable picture within the limits. The decoder is
// chosen by content; only the first frame is read; EXIF orientation is applied to every
// picture; pictures larger than targetSize on either side are shrunk by area averaging (a
// JPEG mostly by its decoder's DCT scaling); transparency becomes white.
std::optional<QByteArray> generateThumb(const ThumbArgs& args);
// The same up to the picture, before it is encoded (the benchmark compares it with a
// full-size decode).
std::optional<QImage> thumbImage(const ThumbArgs& args);

// Small JPEG previews of image files, for phones and the local file list.
//
// A thumbnail is looked for in memory (a least-recently-used cache), then in the disk cache
// ({cacheDir}/{key}.jpg, one file per source path, modification time and size), and only
// then generated. At most two generations run at once, on a pool of this service's own;
// further ones wait for a slot and get it in the order they asked. Simultaneous requests of
// one picture share one generation. Failures are not remembered: the next request tries
// again.
//
// All bookkeeping lives on the thread that owns the service; the workers (generation, and
// the small disk steps on Qt's shared pool) receive values and return values. A service that
// goes away abandons the requests still waiting for it.
class ThumbService : public QObject {
    Q_OBJECT
public:
    static constexpr int kMemoryEntries = 300;
    static constexpr qint64 kMemoryBytes = 8'388'608;
    static constexpr int kSlots = 2;

    // The generation step; replaceable so tests can hold generations and count them. It runs
    // on a worker.
    using Generator = std::function<std::optional<QByteArray>(const ThumbArgs&)>;

    // cacheDir: the disk cache folder; none keeps thumbnails in memory only.
    explicit ThumbService(std::optional<QString> cacheDir, QObject* parent = nullptr);
    ~ThumbService() override;

    // The name ends in ".jpg", ".jpeg", ".png", ".gif", ".webp" or ".bmp", in any case.
    static bool isImage(const QString& nameOrPath);
    // MD5 (lower-case hex) of "{lower-cased path}|{mtime ms}|{size}".
    static QString _key(const QString& absPath, qint64 mtimeMs, qint64 size);

    // The thumbnail of the file at this absolute path; never fails: every error is nothing.
    QCoro::Task<std::optional<QByteArray>> get(QString path);

    // ---- Observation (tests, diagnostics) ----
    int memoryEntries() const { return int(m_memory.size()); }
    qint64 memoryBytes() const { return m_memoryBytes; }
    int runningCount() const { return m_running; }
    int waitingCount() const { return int(m_waiters.size()); }
    // Generations started since the service was created.
    int generationCount() const { return m_generations; }
    // Requests answered by a load or generation another request had already started.
    int joinedCount() const { return m_joined; }
    void setGenerator(Generator generator) { m_generator = std::move(generator); }

Q_SIGNALS:
    // A generation took its slot and goes to a worker.
    void generationStarted(const QString& path);

private:
    struct Pending {
        Wakeup done;
        std::optional<QByteArray> result;
    };
    using MemoryList = std::list<std::pair<QString, QByteArray>>;

    QCoro::Task<std::optional<QByteArray>> _loadOrGenerate(QString key, QString path);
    QCoro::Task<> _acquire();
    void _release();
    void _putMem(const QString& key, const QByteArray& bytes);
    void _dropMem(MemoryList::iterator it);
    QString _cacheFile(const QString& key) const;

    std::optional<QString> m_cacheDir;
    Generator m_generator;

    MemoryList m_memory;  // front: least recently used
    QHash<QString, MemoryList::iterator> m_memoryIndex;
    qint64 m_memoryBytes = 0;

    QHash<QString, std::shared_ptr<Pending>> m_inFlight;
    int m_running = 0;
    std::deque<Wakeup> m_waiters;
    int m_generations = 0;
    int m_joined = 0;

    QThreadPool m_workers;  // waited for before the state above goes
    TaskScope m_tasks;      // last: ends the waits of this service's coroutines first
};
