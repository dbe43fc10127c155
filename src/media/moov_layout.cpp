/*
 * Finds the top-level "moov" box of an MP4 file by walking the box headers, then builds a send
 * order that puts a head of the file and the moov box ahead of the media data. layoutForFile()
 * chains these steps: it filters by extension, runs findMoovBox on a QFile, calls buildMoovLayout
 * and logs the result. toJson() and describe() render the pieces. I/O failures throw
 * std::runtime_error, while truncated or malformed headers end the walk with no result.
 */
#include "media/moov_layout.h"

#include "core/app_log.h"

#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <QtEndian>

#include <limits>
#include <stdexcept>

namespace Moov {

namespace {

// Reads up to 8 bytes at `pos`; fewer bytes than asked means the file ended early.
QByteArray readAt(QIODevice& f, qint64 pos, const QString& file) {
    if (!f.seek(pos)) throw std::runtime_error(("seek failed: " + file + " @" + QString::number(pos)).toStdString());
    // Left uninitialised because read() overwrites it; the buffer is then cut to the bytes
    // actually read.
    QByteArray buf(8, Qt::Uninitialized);
    const qint64 n = f.read(buf.data(), 8);
    if (n < 0) throw std::runtime_error(("read failed: " + file + ": " + f.errorString()).toStdString());
    buf.truncate(n);
    return buf;
}

} // namespace

std::optional<Box> findMoovBox(const QString& file, qint64 fileSize) {
    QFile f(file);  // closed by its destructor on every way out
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(("open failed: " + file + ": " + f.errorString()).toStdString());
    return findMoovBox(f, fileSize, file);
}

std::optional<Box> findMoovBox(QIODevice& f, qint64 fileSize, const QString& file) {
    qint64 pos = 0;
    while (fileSize - pos >= 8) {
        const QByteArray header = readAt(f, pos, file);
        if (header.size() < 8) return std::nullopt;
        // A box header is a 4-byte big-endian size followed by a 4-byte type. A size of 1 means a
        // 64-bit size follows at pos + 8; a size of 0 means the box runs to the end of the file.
        quint64 size = qFromBigEndian<quint32>(header.constData());
        const QByteArray type = header.mid(4, 4);
        if (size == 1) {
            if (fileSize - pos < 16) return std::nullopt;
            const QByteArray large = readAt(f, pos + 8, file);
            if (large.size() < 8) return std::nullopt;
            size = qFromBigEndian<quint64>(large.constData());
            // A 64-bit size below 16 cannot hold its own header, and a size above qint64's maximum
            // would turn negative when cast.
            if (size < 16 || size > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        } else if (size == 0) {
            size = quint64(fileSize - pos);
        }
        // A 32-bit size from 2 to 7 is smaller than its header and would move pos back into the
        // same box.
        if (size < 8) return std::nullopt;
        if (type == "moov") return Box{pos, qint64(size)};
        // A box that runs past the end leaves no room for another header.
        if (qint64(size) > fileSize - pos) return std::nullopt;
        // Every step advances by at least 8 bytes, so the walk always ends.
        pos += qint64(size);
    }
    return std::nullopt;
}

Layout buildMoovLayout(qint64 fileSize, const Box& moov) {
    // For example, fileSize 900 with moov at offset 300 gives the single piece {0, 900}.
    if (moov.offset <= fileSize / 3) return {{0, fileSize}};
    // Trace for fileSize 10,000,000 and moov {9,000,000, 500,000}: head is 262,144 and moovEnd is
    // 9,500,000. The layout is "0+262144 | 9000000+500000 | 262144+8737856 | 9500000+500000".
    const qint64 head = std::min(moov.offset, kHeadLimit);
    // The declared size may run past the end (or overflow): the end of the file bounds it.
    const qint64 moovEnd = moov.size > fileSize - moov.offset ? fileSize : moov.offset + moov.size;
    std::vector<std::pair<qint64, qint64>> candidates{{0, head}, {moov.offset, moovEnd}};
    if (head < moov.offset) candidates.emplace_back(head, moov.offset);
    if (moovEnd < fileSize) candidates.emplace_back(moovEnd, fileSize);
    Layout out;
    for (const auto& [start, end] : candidates) {
        // Adjacent candidates merge. With fileSize 600,000 and moov at 250,000, head equals
        // moov.offset, so every piece joins into {0, 600000}.
        if (!out.empty() && out.back().offset + out.back().size == start)
            out.back().size += end - start;
        else
            out.push_back({start, end - start});
    }
    return out;
}

Layout layoutForFile(const QString& file, qint64 fileSize) {
    const Layout whole{{0, fileSize}};
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    // The extension is lowercased, so "MP4" and "M4v" are also looked into.
    const QString ext = dot < 0 ? QString() : file.mid(dot + 1).toLower();
    if (ext != QLatin1String("mp4") && ext != QLatin1String("m4v")) return whole;
    const std::optional<Box> moov = findMoovBox(file, fileSize);
    if (!moov) return whole;
    Layout layout = buildMoovLayout(fileSize, *moov);
    // A single piece means nothing is reordered.
    if (layout.size() < 2)
        AppLog::i(QStringLiteral("download"), QStringLiteral("moov 位于文件前部(%1/%2)，无需前置").arg(moov->offset).arg(fileSize));
    else
        AppLog::i(QStringLiteral("download"), QStringLiteral("moov 前置 layout: ") + describe(layout));
    return layout;
}

QJsonArray toJson(const Layout& layout) {
    QJsonArray out;
    for (const Piece& p : layout) {
        QJsonObject o;
        o.insert(QStringLiteral("offset"), p.offset);
        o.insert(QStringLiteral("size"), p.size);
        out.append(o);
    }
    return out;
}

QString describe(const Layout& layout) {
    QStringList parts;
    for (const Piece& p : layout) parts << QStringLiteral("%1+%2").arg(p.offset).arg(p.size);
    return parts.join(QStringLiteral(" | "));
}

} // namespace Moov
