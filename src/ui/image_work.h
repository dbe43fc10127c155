#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QThreadPool>

// Pictures the pages show (posters, thumbnails) are decoded and scaled off the event loop, on
// a pool of two workers of the window's own. Every function here is safe on a worker.
namespace ImageWork {
QThreadPool& pool();
// The picture in `path` (or `bytes`) scaled to cover `size` device pixels, the excess cut
// evenly, corners rounded by `radius`; a null image when it cannot be read.
QImage cover(const QString& path, const QSize& size, qreal radius);
QImage cover(const QByteArray& bytes, const QSize& size, qreal radius);
} // namespace ImageWork
