/*
 * Translates a pattern written in ECMAScript syntax into a PCRE pattern for QRegularExpression,
 * and gives ECMAScript's white-space test and trim. compile() scans the pattern once, left to
 * right, and tracks whether it is inside a bracket class. It rewrites \s, \S, "$", "." and, when
 * ignoreCase is set, ASCII letters; everything else is copied as written. kSpaceClass and isSpace
 * list the same characters, so trim() and \s agree on what counts as space.
 */
#include "media/ecma_regex.h"

namespace EcmaRegex {

namespace {
// WhiteSpace and LineTerminator of ECMAScript, as the body of a PCRE class.
const QString kSpaceClass = QStringLiteral("\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");
const QString kDot = QStringLiteral("[^\\n\\r\\x{2028}\\x{2029}]");

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
// Only ever called with ASCII letters: it flips the case through the fixed gap of 32 between the
// cases, so 'k' (0x6B) gives 'K' (0x4B) and back.
QChar otherCase(QChar c) { return c >= u'a' && c <= u'z' ? QChar(c.unicode() - 32) : QChar(c.unicode() + 32); }
} // namespace

bool isSpace(char16_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        // The listed cases are the single code units; this range matches the "\x{2000}-\x{200A}"
        // range in kSpaceClass.
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString trim(const QString& text) {
    // Each loop stops at the other index, so empty or all-space text yields an empty string and
    // the second loop never rescans what the first skipped.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text.at(begin).unicode())) ++begin;
    while (end > begin && isSpace(text.at(end - 1).unicode())) --end;
    return text.mid(begin, end - begin);
}

QRegularExpression compile(const QString& pattern, bool ignoreCase) {
    QString out;
    out.reserve(pattern.size() * 2);
    bool inClass = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        // A lone backslash at the very end fails this test and falls through, so it is copied as a
        // plain character.
        if (c == u'\\' && i + 1 < pattern.size()) {
            const QChar e = pattern.at(++i);
            // Inside a class, \s is replaced by the bare class body, which merges into the
            // enclosing brackets; outside one it gets brackets of its own.
            if (e == u's') out += inClass ? kSpaceClass : u'[' + kSpaceClass + u']';
            else if (e == u'S' && !inClass) out += QStringLiteral("[^") + kSpaceClass + u']';
            else out += u'\\', out += e;
            continue;
        }
        if (inClass) {
            if (c == u']') {
                inClass = false;
                out += c;
            } else if (ignoreCase && isAsciiLetter(c)) {
                // A range such as "a-f" becomes "a-fA-F": c='a', '-' and 'f' are consumed together
                // and i moves past them. This relies on both ends being letters of one case.
                if (i + 2 < pattern.size() && pattern.at(i + 1) == u'-' && isAsciiLetter(pattern.at(i + 2))) {
                    const QChar last = pattern.at(i + 2);
                    out += c, out += u'-', out += last;
                    out += otherCase(c), out += u'-', out += otherCase(last);
                    i += 2;
                } else {
                    // A lone letter gets its other case beside it, so "x" becomes "xX".
                    out += c, out += otherCase(c);
                }
            } else {
                out += c;
            }
            continue;
        }
        if (c == u'[') {
            inClass = true;
            out += c;
            // A "]" or "^]" right after the opening bracket is a literal in PCRE but ends an
            // empty class in ECMAScript; the patterns here never use either.
            if (i + 1 < pattern.size() && pattern.at(i + 1) == u'^') out += u'^', ++i;
        } else if (c == u'$') {
            // "\z" matches only at the very end of the subject, never before a final newline.
            out += QStringLiteral("\\z");
        } else if (c == u'.') {
            out += kDot;
        } else if (ignoreCase && isAsciiLetter(c)) {
            // Each letter becomes a class of its two cases, so "k" becomes "[kK]". No
            // case-insensitive option is set on the result, so no character outside ASCII can
            // match.
            out += u'[', out += c, out += otherCase(c), out += u']';
        } else {
            out += c;
        }
    }
    // The pattern is not checked here; an invalid one shows up through the returned object's own
    // validity.
    return QRegularExpression(out);
}

} // namespace EcmaRegex
