/*
 * Encodes text as a QR symbol with libqrencode and paints each dark module as a scale-sized square
 * onto a light image with a border.
 */
#include "ui/qr_image.h"

#include "ui/theme.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

QImage qrImage(const QString& text, int scale) {
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library choose the smallest symbol that fits; the unique_ptr frees the
    // result with QRcode_free on every return path.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M),
                                                         &QRcode_free);
    if (!code) return {};
    const int quiet = 4;
    // e.g. a 25-module symbol plus 4 quiet modules on each side is 33 modules, 264 pixels square
    // at scale 8.
    const int modules = code->width + 2 * quiet;
    QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
    image.fill(Theme::kQrLight);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::kQrDark);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1) p.drawRect((x + quiet) * scale, (y + quiet) * scale, scale, scale);
    return image;
}
