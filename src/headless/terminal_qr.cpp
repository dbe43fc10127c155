/*
 * Encodes the text's UTF-8 bytes with libqrencode at error-correction level M in 8-bit mode. It
 * then paints the code into a string, packing two module rows into each text line with half-block
 * characters. The light modules, including the four-module margin, are the ones drawn.
 */
#include "headless/terminal_qr.h"

#include <qrencode.h>

#include <memory>

QString terminalQr(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                          &QRcode_free);
    // A failed encode gives an empty string.
    if (!code) return {};
    const int width = code->width;
    constexpr int kQuiet = 4;
    const int side = width + 2 * kQuiet;
    // Dark modules of the code; the quiet zone is light.
    const auto dark = [&](int x, int y) {
        x -= kQuiet;
        y -= kQuiet;
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        // Only the lowest bit of each qrencode byte marks a dark module; the other bits carry the
        // encoder's own flags.
        return (code->data[y * width + x] & 1) != 0;
    };
    QString out;
    for (int y = 0; y < side; y += 2) {
        for (int x = 0; x < side; ++x) {
            const bool top = !dark(x, y);
            // A QR width is always odd, so side is odd too. The last text row has no lower module;
            // that module is treated as dark, so only the upper half is drawn.
            const bool bottom = y + 1 < side && !dark(x, y + 1);
            // Light is drawn: both halves light gives a full block, the top only an upper half
            // block, the bottom only a lower one, and neither a space.
            out += top && bottom ? QChar(0x2588) : top ? QChar(0x2580) : bottom ? QChar(0x2584) : QChar(u' ');
        }
        out += QLatin1Char('\n');
    }
    return out;
}
