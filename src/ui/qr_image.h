#pragma once

#include <QImage>
#include <QString>

// The QR code of `text` (UTF-8, error correction M) as a black-on-white image whose modules are
// `scale` pixels, with the standard four-module quiet zone. A null image when the text does not fit.
QImage qrImage(const QString& text, int scale = 8);
