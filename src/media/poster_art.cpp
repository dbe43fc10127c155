/*
 * Produces JPEG poster bytes in two ways. A supplied image is decoded, narrowed to at most
 * kMaxWidth with its orientation applied, and re-encoded. Otherwise a fixed-size placeholder is
 * drawn, with a gradient, a tinted circle under a play triangle, and the title and year centred
 * below. Both ways end in encodeJpeg, which writes into an in-memory buffer. Resize failures are
 * logged under "wall" and give no result; placeholder encoding failures give none without a log.
 */
#include "media/poster_art.h"

#include "core/app_log.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetrics>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTransform>

#include <cmath>

namespace PosterArt {

namespace {

std::optional<QByteArray> encodeJpeg(const QImage& image, int quality, QString* error = nullptr) {
    QByteArray out;
    QBuffer buffer(&out);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&buffer, QByteArrayLiteral("jpeg"));
    writer.setQuality(quality);
    if (!writer.write(image)) {
        // The error text is filled only when the writer fails, not when the buffer cannot be
        // opened.
        if (error) *error = writer.errorString();
        return std::nullopt;
    }
    return out;
}

void logResizeFailure(const QString& error) { AppLog::w(QStringLiteral("wall"), QStringLiteral("海报缩放失败"), error); }

// EXIF orientation applied the way Qt's own reader applies it.
QImage upright(const QImage& image, QImageIOHandler::Transformations t) {
    // Rotate270 is taken in one step. Its bits are Rotate90, Mirror and Flip together, which the
    // general path below would turn into a 180° turn followed by 90°.
    if (t == QImageIOHandler::TransformationNone) return image;
    if (t == QImageIOHandler::TransformationRotate270) return image.transformed(QTransform().rotate(270));
    QImage out = image.mirrored(t & QImageIOHandler::TransformationMirror, t & QImageIOHandler::TransformationFlip);
    if (t & QImageIOHandler::TransformationRotate90) out = out.transformed(QTransform().rotate(90));
    return out;
}

std::optional<QByteArray> normalise(QImageReader& reader) {
    // Auto-transform is off so that the orientation can be read separately. It is applied only
    // when the image is narrowed, so images at or below kMaxWidth are re-encoded as stored.
    reader.setAutoTransform(false);
    const QImageIOHandler::Transformations orientation = reader.transformation();
    QImage image = reader.read();
    if (image.isNull()) {
        logResizeFailure(reader.errorString());
        return std::nullopt;
    }
    if (image.width() > kMaxWidth) {
        image = upright(image, orientation);
        // The height keeps the aspect ratio and is at least 1: an upright 2000×1000 image becomes
        // kMaxWidth wide and round(1000 × kMaxWidth / 2000) high.
        const int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(image.height()) * kMaxWidth / image.width())));
        image = image.scaled(kMaxWidth, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    }
    // JPEG has no transparency: what was transparent becomes black, as in the stored posters.
    if (image.hasAlphaChannel()) image = image.convertToFormat(QImage::Format_RGB32);
    QString error;
    std::optional<QByteArray> jpeg = encodeJpeg(image, kPosterQuality, &error);
    if (!jpeg) logResizeFailure(error);
    return jpeg;
}

const QRgb kCircle = qRgb(56, 189, 248);
constexpr double kCircleAlpha = 90.0 / 255.0;

// A circle of radius 56 centred at (200, 250) in placeholder pixels, its edge included.
bool insideCircle(double x, double y) {
    const double dx = x - 200.0, dy = y - 250.0;
    return dx * dx + dy * dy <= 56.0 * 56.0;
}

// The triangle (182, 222), (182, 278), (232, 250), edges included.
bool insideTriangle(double x, double y) {
    const auto side = [](double ax, double ay, double bx, double by, double px, double py) {
        return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
    };
    const double d1 = side(182, 222, 182, 278, x, y);
    const double d2 = side(182, 278, 232, 250, x, y);
    const double d3 = side(232, 250, 182, 222, x, y);
    // The point lies inside unless the three signs disagree; a zero fits either sign, so points on
    // an edge count as inside.
    const bool hasNeg = d1 < 0 || d2 < 0 || d3 < 0;
    const bool hasPos = d1 > 0 || d2 > 0 || d3 > 0;
    return !(hasNeg && hasPos);
}

// The circle's colour at about 35% opacity. For example, over 56 on under 20 gives 56 × 0.353 + 20
// × 0.647 ≈ 32.7, which rounds to 33.
int blend(int over, int under) { return static_cast<int>(std::lround(over * kCircleAlpha + under * (1.0 - kCircleAlpha))); }

void drawCentred(QPainter& painter, const QString& text, int pixelSize, QRgb colour, int top) {
    QFont font(fontFamily());
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    painter.setPen(QColor::fromRgb(colour));
    const QFontMetrics metrics(font);
    const int advance = metrics.horizontalAdvance(text);
    // The baseline sits at top + ascent, so `top` is the text's top edge; the x position centres
    // the measured width.
    painter.drawText(QPointF((kPlaceholderWidth - advance) / 2.0, top + metrics.ascent()), text);
}

} // namespace

std::optional<QByteArray> _resizePoster(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    return _resizePoster(buffer);
}

std::optional<QByteArray> _resizePoster(QIODevice& device) {
    QImageReader reader(&device);
    reader.setDecideFormatFromContent(true);
    return normalise(reader);
}

QString placeholderTitle(const QString& title) {
    // kTitleMaxChars counts UTF-16 units, not characters.
    if (title.size() <= kTitleMaxChars) return title;
    QString cut = title.left(kTitleMaxChars);
    // Half a character pair would draw as a box.
    if (cut.back().isHighSurrogate()) cut.chop(1);
    return cut + QStringLiteral("…");
}

// Only a family name: QFont substitutes another font when this one is not installed.
QString fontFamily() { return QStringLiteral("Noto Sans CJK SC"); }

QImage _drawPlaceholder(const QString& title, const std::optional<QString>& year) {
    QImage image(kPlaceholderWidth, kPlaceholderHeight, QImage::Format_RGB32);
    for (int y = 0; y < kPlaceholderHeight; ++y) {
        // t runs from 0 up to just below 1. At y = 0 the row colour is (20, 27, 46), and it
        // darkens towards the bottom.
        const double t = static_cast<double>(y) / kPlaceholderHeight;
        // std::lround rounds halves away from zero.
        const QRgb row = qRgb(static_cast<int>(std::lround(20 - 9 * t)), static_cast<int>(std::lround(27 - 12 * t)),
                              static_cast<int>(std::lround(46 - 20 * t)));
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kPlaceholderWidth; ++x) {
            // Pixels are sampled at their centres.
            const double px = x + 0.5, py = y + 0.5;
            QRgb c = row;
            if (insideCircle(px, py))
                c = qRgb(blend(qRed(kCircle), qRed(row)), blend(qGreen(kCircle), qGreen(row)), blend(qBlue(kCircle), qBlue(row)));
            // The triangle is painted over the circle in the full circle colour, without blending.
            if (insideTriangle(px, py)) c = kCircle;
            line[x] = c;
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawCentred(painter, placeholderTitle(title), 24, qRgb(226, 232, 240), 340);
    // An empty year draws nothing, just like a missing one.
    if (year && !year->isEmpty()) drawCentred(painter, *year, 14, qRgb(148, 163, 184), 372);
    painter.end();
    return image;
}

std::optional<QByteArray> _makePlaceholder(const QString& title, const std::optional<QString>& year) {
    return encodeJpeg(_drawPlaceholder(title, year), kPlaceholderQuality);
}

} // namespace PosterArt
