#pragma once

#include <QRegularExpression>
#include <QString>

// Patterns written in ECMAScript syntax, run with ECMAScript's meaning on UTF-16 text.
// QRegularExpression (PCRE2) agrees with it on \d, \w and \b (ASCII only) but not on \s
// (ECMAScript counts no-break and ideographic spaces, among others), on "$" (PCRE also
// matches before a final newline), on "." (ECMAScript stops at four line terminators) nor on
// case-insensitive matching (ECMAScript's "i" flag never lets a character beyond ASCII match
// an ASCII letter: no Kelvin sign for "k", no long s for "s"). compile() rewrites those
// constructs into their exact equivalents.
namespace EcmaRegex {

// `ignoreCase` is the "i" flag; the pattern may use letter ranges in classes only as a-z
// style pairs of letters of one case.
QRegularExpression compile(const QString& pattern, bool ignoreCase = false);

// ECMAScript's String.prototype.trim(): white space and line terminators at both ends.
QString trim(const QString& text);
bool isSpace(char16_t c);

} // namespace EcmaRegex
