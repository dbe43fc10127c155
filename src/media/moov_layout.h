#pragma once

#include <QIODevice>
#include <QJsonArray>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

// Where an MP4 file keeps its index (the top-level "moov" box), and an order of byte ranges
// that sends a short head and the index before the media data, so a phone can start playing
// a file whose index sits at its end while the rest is still arriving.
namespace Moov {

constexpr qint64 kHeadLimit = 262'144;

struct Box {
    qint64 offset = 0;
    qint64 size = 0;
    bool operator==(const Box&) const = default;
};

// One piece of a layout: the pieces cover every byte of the file exactly once.
struct Piece {
    qint64 offset = 0;
    qint64 size = 0;
    bool operator==(const Piece&) const = default;
};
using Layout = std::vector<Piece>;

// Walks the top-level boxes. None when there is no "moov" or a box header is truncated or
// malformed. Throws std::runtime_error when the file cannot be opened or a read fails.
std::optional<Box> findMoovBox(const QString& file, qint64 fileSize);
// The same walk over an open, seekable device; `file` names it in errors.
std::optional<Box> findMoovBox(QIODevice& device, qint64 fileSize, const QString& file);

// The send order for a file whose "moov" box is `moov`: a single piece when the box lies in
// the first third of the file anyway.
Layout buildMoovLayout(qint64 fileSize, const Box& moov);

// The layout for a file to be played while it downloads: only ".mp4" and ".m4v" files (any
// letter case) are looked into; everything else is the single piece {0, fileSize}. Logs the
// decision under "download". Throws like findMoovBox. Blocking: call it on a worker.
Layout layoutForFile(const QString& file, qint64 fileSize);

// [{"offset": o, "size": s}, ...] as announced to the phone.
QJsonArray toJson(const Layout& layout);
// "o+s | o+s" as logged.
QString describe(const Layout& layout);

} // namespace Moov
