#pragma once

// Pictures for the thumbnail tests, made in memory: Qt writes the plain ones; the kinds Qt
// cannot write (animated GIF and WebP, CMYK JPEG, EXIF orientation, a picture announcing
// 100 million pixels) are put together here byte by byte.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

#include <gtest/gtest.h>

namespace thumbimg {

// Four solid quarters: top left, top right, bottom left, bottom right.
QImage quarters(QSize size, QImage::Format format = QImage::Format_RGB32, QColor topLeft = Qt::red,
                QColor topRight = Qt::green, QColor bottomLeft = Qt::blue, QColor bottomRight = Qt::yellow);

// The image encoded by Qt in `format` ("jpeg", "png", "bmp", "webp"); quality -1 = Qt's default.
QByteArray encode(const QImage& image, const char* format, int quality = -1);

// The stored picture whose EXIF `orientation` (1…8) displays as `upright`.
QImage storedFor(const QImage& upright, int orientation);
// A JPEG with an APP1 Exif segment carrying `orientation`, inserted after its SOI marker.
QByteArray withExifOrientation(const QByteArray& jpeg, int orientation);

// An animated GIF of two solid frames.
QByteArray twoFrameGif(QSize size, QColor first, QColor second);
// A GIF whose screen and single frame announce `size` while carrying almost no pixel data.
QByteArray gifAnnouncing(QSize size);
// An animated WebP of two opaque frames.
QByteArray twoFrameWebp(const QImage& first, const QImage& second);
// A solid CMYK JPEG in Adobe's inverted convention (255 = no ink), as Photoshop writes them.
QByteArray cmykJpeg(QSize size, int c, int m, int y, int k);
// A valid 8-bit grey PNG of the given size, all black: tiny on disk, huge when decoded.
QByteArray blackPng(QSize size);

bool writeFile(const QString& path, const QByteArray& bytes);
// The thumbnail decoded back; a null image unless it is a JPEG.
QImage decodeJpeg(const QByteArray& bytes);
// Every channel of the pixel within `tolerance` of `expected`.
bool near(QRgb pixel, QColor expected, int tolerance = 48);
// The colour at the centre of each quarter matches quarters()'s colours.
::testing::AssertionResult hasQuarters(const QImage& image, QColor topLeft = Qt::red, QColor topRight = Qt::green,
                                       QColor bottomLeft = Qt::blue, QColor bottomRight = Qt::yellow);

} // namespace thumbimg
