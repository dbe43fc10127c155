#pragma once

#include <QString>

// The QR code of `text` drawn with block characters, two modules a character row, for a terminal with a dark
// background (light modules are drawn, as qrencode's UTF-8 output does), with the standard four-module quiet zone.
// Empty when the text does not fit in a QR code.
QString terminalQr(const QString& text);
