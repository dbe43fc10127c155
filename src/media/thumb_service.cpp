#include "media/thumb_service.h"

#include "core/thread_handover.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

#include <QCoroFuture>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>

namespace {

// Decoders this service trusts. Detection by content would also hand text files to the
// text-based formats (XBM, XPM) and odd files to exotic decoders; none of them is a format
// phones ask previews of.
bool acceptedFormat(const QByteArray& format) {
    return format == "jpeg" || format == "png" || format == "gif" || format == "webp" || format == "bmp";
}

// Qt's own ceiling on one decoded picture is process-wide. It is raised (never lowered) so
// that every picture the pixel limit admits fits at 8 bytes a pixel (16-bit PNGs decode to
// that); it then only stops a decoder that allocates beyond what its header announced.
void allowDecodesUpTo(qint64 maxPixels) {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    const qint64 neededMiB = std::min<qint64>((maxPixels * 8 + (1 << 20) - 1) >> 20, INT_MAX);
    const int current = QImageReader::allocationLimit();
    if (current != 0 && current < neededMiB) QImageReader::setAllocationLimit(int(neededMiB));
}

// The whole file, or none when it is unreadable, empty or longer than `maxBytes`. The reported
// size only sizes the buffer: reading goes on to the end, so a file that grew or whose size
// the file system does not know is still held to the limit.
std::optional<QByteArray> readSource(const QString& path, qint64 maxBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const qint64 announced = file.size();
    if (announced > maxBytes) return std::nullopt;
    QByteArray data;
    data.resize(qsizetype(announced) + 1);
    qint64 have = 0;
    for (;;) {
        if (have == data.size()) {
            if (have > maxBytes) return std::nullopt;
            data.resize(qsizetype(std::min<qint64>(have * 2 + 65536, maxBytes + 1)));
        }
        const qint64 n = file.read(data.data() + have, data.size() - have);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += n;
    }
    if (have == 0 || have > maxBytes) return std::nullopt;
    data.resize(qsizetype(have));
    return data;
}

// `size` shrunk to `target` on its longer side (a square by its width), the other side
// rounded from the aspect ratio.
QSize fitted(QSize size, int target) {
    if (size.width() < size.height())
        return {std::max(1, qRound(double(size.width()) * target / size.height())), target};
    return {target, std::max(1, qRound(double(size.height()) * target / size.width()))};
}

// The size to ask Qt's JPEG reader for so that libjpeg decodes at 1/8, 1/4 or 1/2 (the
// strongest reduction still at least `want` on both sides), or none for a full decode.
// The reader picks the scale as ceil(8 / min(W / asked width, H / asked height)) eighths and
// resamples to the asked size whenever libjpeg's output (rounded up) differs from it. Asking
// for the rounded-down eighths therefore always selects exactly that scale, and when the
// sides are multiples of the scale's denominator (as camera pictures are) the output is
// taken as decoded; otherwise the reader trims the one extra pixel by a smooth resample.
std::optional<QSize> dctScaledSize(QSize raw, QSize want) {
    for (const int eighths : {1, 2, 4}) {
        const QSize scaled(int(qint64(raw.width()) * eighths / 8), int(qint64(raw.height()) * eighths / 8));
        if (scaled.width() >= want.width() && scaled.height() >= want.height()) return scaled;
    }
    return std::nullopt;
}

// Transparent parts become white: each premultiplied channel plus the white that shows
// through (255 − alpha).
QImage overWhite(QImage image) {
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    QImage flat(image.size(), QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QRgb* out = reinterpret_cast<QRgb*>(flat.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int show = 255 - qAlpha(in[x]);
            out[x] = qRgb(qRed(in[x]) + show, qGreen(in[x]) + show, qBlue(in[x]) + show);
        }
    }
    return flat;
}

struct SourceStamp {
    qint64 mtimeMs = 0;
    qint64 size = 0;
};

std::optional<SourceStamp> stampOf(const QString& path, qint64 maxBytes) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isFile()) return std::nullopt;
    const qint64 size = info.size();
    if (size <= 0 || size > maxBytes) return std::nullopt;
    return SourceStamp{info.lastModified().toMSecsSinceEpoch(), size};
}

// A cached thumbnail's bytes; empty when the file is missing or unreadable.
QByteArray readCached(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return {};
    return in.readAll();
}

// Written through a temporary file and renamed, so an interrupted write never leaves a
// truncated thumbnail that would be served later. Failures are ignored: the thumbnail is
// made again next time.
void writeCached(const QString& dir, const QString& file, const QByteArray& bytes) {
    if (!QDir().mkpath(dir)) return;
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return;
    if (out.write(bytes) != bytes.size()) {
        out.cancelWriting();
        return;
    }
    out.commit();
}

} // namespace

std::optional<QImage> thumbImage(const ThumbArgs& args) {
    allowDecodesUpTo(args.maxPixels);
    std::optional<QByteArray> data = readSource(args.path, args.maxFileBytes);
    if (!data) return std::nullopt;
    QBuffer buffer(&*data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;

    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QByteArray format = reader.format();
    if (!acceptedFormat(format)) return std::nullopt;

    // Everything below is decided from the header, before a pixel is decoded: a small file
    // may announce a picture far too large to hold.
    const QSize raw = reader.size();
    if (raw.width() <= 0 || raw.height() <= 0 || qint64(raw.width()) * raw.height() > args.maxPixels)
        return std::nullopt;
    // The header's size is the stored one; the picture comes out of the reader upright.
    const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    const QSize upright = turned ? raw.transposed() : raw;
    const bool shrink = upright.width() > args.targetSize || upright.height() > args.targetSize;
    if (shrink && format == "jpeg") {
        const QSize want = fitted(upright, args.targetSize);
        if (const std::optional<QSize> scaled = dctScaledSize(raw, turned ? want.transposed() : want))
            reader.setScaledSize(*scaled);  // in stored orientation: the reader turns afterwards
    }

    QImage image;
    if (!reader.read(&image) || image.isNull()) return std::nullopt;

    // The decoder's eighths may leave a side a pixel or two over the target; and a decoder
    // that delivers more than its header said is shrunk all the same.
    QSize target = image.size();
    if (shrink)
        target = fitted(upright, args.targetSize);
    else if (image.width() > args.targetSize || image.height() > args.targetSize)
        target = fitted(image.size(), args.targetSize);
    if (image.size() != target) {
        // QImage's smooth scaling averages areas when shrinking, but only these two formats
        // take that path at every factor; others fall back to bilinear below a factor of 2.
        // Premultiplied, so transparent pixels do not darken their neighbours.
        image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (image.hasAlphaChannel()) image = overWhite(std::move(image));
    return image;
}

std::optional<QByteArray> generateThumb(const ThumbArgs& args) {
    const std::optional<QImage> image = thumbImage(args);
    if (!image) return std::nullopt;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(args.quality);
    if (!writer.write(*image) || jpeg.isEmpty()) return std::nullopt;
    return jpeg;
}

ThumbService::ThumbService(std::optional<QString> cacheDir, QObject* parent)
    : QObject(parent), m_cacheDir(std::move(cacheDir)), m_generator(generateThumb) {
    if (m_cacheDir && m_cacheDir->isEmpty()) m_cacheDir.reset();
    m_workers.setMaxThreadCount(kSlots);
    // Raised here, on the owner's thread, before any worker decodes.
    allowDecodesUpTo(ThumbArgs{}.maxPixels);
}

ThumbService::~ThumbService() {
    m_workers.clear();
    m_workers.waitForDone();
}

bool ThumbService::isImage(const QString& nameOrPath) {
    const qsizetype dot = nameOrPath.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return false;
    const QString ext = nameOrPath.mid(dot + 1).toLower();
    return ext == QLatin1String("jpg") || ext == QLatin1String("jpeg") || ext == QLatin1String("png") ||
           ext == QLatin1String("gif") || ext == QLatin1String("webp") || ext == QLatin1String("bmp");
}

QString ThumbService::_key(const QString& absPath, qint64 mtimeMs, qint64 size) {
    const QString text = absPath.toLower() + QLatin1Char('|') + QString::number(mtimeMs) + QLatin1Char('|') +
                         QString::number(size);
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString ThumbService::_cacheFile(const QString& key) const {
    return QDir(*m_cacheDir).filePath(key + QStringLiteral(".jpg"));
}

QCoro::Task<std::optional<QByteArray>> ThumbService::get(QString path) {
    const qint64 maxBytes = ThumbArgs{}.maxFileBytes;
    auto statting = m_tasks.onWorker([path, maxBytes] { return stampOf(path, maxBytes); });
    const std::optional<SourceStamp> stamp = co_await std::move(statting);
    if (!stamp) co_return std::nullopt;

    const QString key = _key(path, stamp->mtimeMs, stamp->size);
    if (const auto hit = m_memoryIndex.constFind(key); hit != m_memoryIndex.constEnd()) {
        m_memory.splice(m_memory.end(), m_memory, hit.value());  // now the most recent
        const QByteArray bytes = m_memory.back().second;
        co_return bytes;
    }

    if (const std::shared_ptr<Pending> pending = m_inFlight.value(key)) {
        ++m_joined;
        co_await pending->done;
        const std::optional<QByteArray> shared = pending->result;
        co_return shared;
    }

    const auto pending = std::make_shared<Pending>(Pending{m_tasks.wakeup(), std::nullopt});
    m_inFlight.insert(key, pending);
    auto work = _loadOrGenerate(key, path);
    const std::optional<QByteArray> result = co_await std::move(work);
    m_inFlight.remove(key);
    pending->result = result;
    pending->done.fire();
    co_return result;
}

QCoro::Task<std::optional<QByteArray>> ThumbService::_loadOrGenerate(QString key, QString path) {
    if (m_cacheDir) {
        const QString file = _cacheFile(key);
        auto reading = m_tasks.onWorker([file] { return readCached(file); });
        const QByteArray cached = co_await std::move(reading);
        if (!cached.isEmpty()) {
            _putMem(key, cached);
            co_return cached;
        }
    }

    auto slot = _acquire();
    co_await std::move(slot);
    ++m_generations;
    Q_EMIT generationStarted(path);
    ThumbArgs args;
    args.path = path;
    const Generator generator = m_generator;
    auto generating =
        m_tasks.onWorker(&m_workers, [generator, args]() -> std::optional<QByteArray> {
            // A decoder that runs out of memory costs this one thumbnail, nothing more.
            try {
                return generator(args);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        });
    const std::optional<QByteArray> bytes = co_await std::move(generating);
    _release();
    if (!bytes || bytes->isEmpty()) co_return std::nullopt;

    _putMem(key, *bytes);
    if (m_cacheDir) {
        const QString dir = *m_cacheDir;
        const QString file = _cacheFile(key);
        const QByteArray data = *bytes;
        auto writing = Handover::onPool([dir, file, data] { writeCached(dir, file, data); });
        co_await std::move(writing);
    }
    co_return bytes;
}

QCoro::Task<> ThumbService::_acquire() {
    if (m_running < kSlots) {
        ++m_running;
        co_return;
    }
    const Wakeup turn = m_tasks.wakeup();
    m_waiters.push_back(turn);
    co_await turn;
}

void ThumbService::_release() {
    if (m_waiters.empty()) {
        --m_running;
        return;
    }
    // The slot passes to the first waiter as it is; the running count stays.
    const Wakeup next = m_waiters.front();
    m_waiters.pop_front();
    next.fire();
}

void ThumbService::_putMem(const QString& key, const QByteArray& bytes) {
    if (const auto old = m_memoryIndex.constFind(key); old != m_memoryIndex.constEnd()) _dropMem(old.value());
    m_memory.emplace_back(key, bytes);
    m_memoryIndex.insert(key, std::prev(m_memory.end()));
    m_memoryBytes += bytes.size();
    // An entry that alone exceeds the byte limit leaves too, as the last one.
    while (!m_memory.empty() && (int(m_memory.size()) > kMemoryEntries || m_memoryBytes > kMemoryBytes))
        _dropMem(m_memory.begin());
}

void ThumbService::_dropMem(MemoryList::iterator it) {
    m_memoryBytes -= it->second.size();
    m_memoryIndex.remove(it->first);
    m_memory.erase(it);
}
