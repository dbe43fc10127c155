/*
 * Builds codes by drawing each character independently from Qt's system generator; a length of 0
 * gives an empty string.
 */
#include "core/secure_random.h"

#include <QRandomGenerator>

namespace SecureRandom {

QString code(int length) {
    static_assert(sizeof("ABCDEFGHJKLMNPQRSTUVWXYZ23456789") == 33);
    QString out;
    out.reserve(length);
    // bounded(32) gives an index from 0 to 31, one for each of the alphabet's 32 characters, so
    // every character is equally likely.
    for (int i = 0; i < length; ++i) out += QLatin1Char(kCodeAlphabet[QRandomGenerator::system()->bounded(32)]);
    return out;
}

QString digits(int length) {
    QString out;
    out.reserve(length);
    for (int i = 0; i < length; ++i) out += QLatin1Char(char('0' + QRandomGenerator::system()->bounded(10)));
    return out;
}

} // namespace SecureRandom
