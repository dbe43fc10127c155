/*
 * Decodes a picture, from a file path or from bytes in memory, into an image of exactly the
 * requested size that covers it, crops the overflow evenly on both axes and optionally rounds the
 * corners. Both overloads build a QImageReader and pass it to one helper. The worker pool is
 * created on first use and is capped at two threads.
 */
#include "ui/image_work.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

namespace ImageWork {

namespace {
QImage coverFrom(QImageReader& reader, const QSize& size, qreal radius) {
    // An empty target returns a null image before anything is read.
    if (size.isEmpty()) return {};
    reader.setAutoTransform(true);
    const QSize source = reader.size();
    // Large pictures are decoded already reduced (JPEG scales while decoding), to twice the
    // target at least, and then smoothed down to it.
    if (source.isValid()) {
        // E.g. a 4000×3000 source for a 100×100 target: twice the target, expanded, is 267×200,
        // which is narrower than the source, so the reader decodes straight to 267×200. A 150×100
        // source gives 300×200, no reduction, so it is decoded at full size.
        const QSize covering = source.scaled(size * 2, Qt::KeepAspectRatioByExpanding);
        if (covering.width() < source.width()) reader.setScaledSize(covering);
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    image = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Centres the crop: 267×200 smoothed to cover 100×100 becomes 133×100, so x = (133 − 100) / 2
    // = 16 and y = 0.
    const QRect crop((image.width() - size.width()) / 2, (image.height() - size.height()) / 2, size.width(), size.height());
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    // Starting transparent keeps the corners outside the rounded clip transparent.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    if (radius > 0) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
        p.setClipPath(clip);
    }
    p.drawImage(QPoint(0, 0), image, crop);
    return out;
}
} // namespace

QThreadPool& pool() {
    static QThreadPool* workers = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *workers;
}

QImage cover(const QString& path, const QSize& size, qreal radius) {
    QImageReader reader(path);
    return coverFrom(reader, size, radius);
}

QImage cover(const QByteArray& bytes, const QSize& size, qreal radius) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return coverFrom(reader, size, radius);
}

} // namespace ImageWork
