#pragma once

#include <QString>

// Codes, share tokens and password salts: only from the system's secure generator.
namespace SecureRandom {

// Upper-case letters without I and O, digits 2 to 9: nothing that reads as another sign.
inline constexpr const char* kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// `length` characters of kCodeAlphabet.
QString code(int length = 8);
// `length` decimal digits.
QString digits(int length);

} // namespace SecureRandom
