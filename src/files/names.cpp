/*
 * Pure text checks on one name within one folder. `isRefusedUploadName` applies the rules shared
 * by both styles first and the Windows-only rules after them. `sanitizeFolderName` rewrites a name
 * instead of refusing it, and it returns "" when nothing usable is left.
 */
#include "files/names.h"

#include <QStringList>

namespace Names {

bool isDotName(const QString& name) { return name == u'.' || name == QStringLiteral(".."); }

bool hasSeparator(const QString& name) { return name.contains(u'/') || name.contains(u'\\'); }

bool isEntryName(const QString& name) { return !name.isEmpty() && !isDotName(name) && !name.contains(QChar(0)); }

bool isRefusedUploadName(Paths::Style style, const QString& name) {
    // Any ".." inside the name is refused, not just the whole name, so "a..b" is refused as well.
    if (hasSeparator(name) || name.contains(QStringLiteral(".."))) return true;
    if (name == QStringLiteral(".")) return true;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    if (style != Paths::Style::windows) return false;
    // Windows cannot store these as plain files: ":" would open an alternate data stream,
    // a trailing dot or blank is silently dropped (another file's name), and the device names
    // open a device whatever extension follows.
    for (const QChar c : name)
        if (QStringLiteral("<>:\"|?*").contains(c)) return true;
    if (name.endsWith(u'.') || name.endsWith(u' ')) return true;
    // Only the text before the first dot counts, with trailing blanks removed and upper-cased:
    // "con .txt" gives "CON" and is refused.
    QString base = name.section(u'.', 0, 0);
    while (base.endsWith(u' ')) base.chop(1);
    base = base.toUpper();
    static const QStringList devices = {QStringLiteral("CON"),     QStringLiteral("PRN"),    QStringLiteral("AUX"),
                                        QStringLiteral("NUL"),     QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (devices.contains(base)) return true;
    // COM or LPT followed by exactly one digit from 1 to 9, or by a superscript one, two or three;
    // "COM0" and "COM10" pass.
    if (base.size() == 4 && (base.startsWith(QStringLiteral("COM")) || base.startsWith(QStringLiteral("LPT")))) {
        const QChar n = base.at(3);
        if ((n >= u'1' && n <= u'9') || n == QChar(0x00B9) || n == QChar(0x00B2) || n == QChar(0x00B3)) return true;
    }
    return false;
}

QString sanitizeFolderName(const QString& name) {
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    QString s = name;
    for (QChar& c : s)
        if (c.unicode() < 0x20 || forbidden.contains(c)) c = u'_';
    s = s.trimmed();
    // Trimming comes first, so " .. " also gives "".
    if (s.isEmpty() || isDotName(s)) return {};
    qsizetype end = s.size();
    while (end > 0 && (s.at(end - 1) == u'.' || s.at(end - 1) == u' ')) --end;
    return s.left(end);
}

} // namespace Names
