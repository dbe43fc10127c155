/*
 * Writes and reads autostart desktop entries: autostartEntry builds one whose Exec quotes the
 * executable path, and startsExecutable checks whether an entry's text would launch a given
 * executable. Reading goes through entryValue to find a key in the [Desktop Entry] group,
 * unescapeString to undo the file's string escapes and execFields to split Exec into fields, so
 * quoting written by execArgument survives the round trip.
 */
#include "platform/linux/desktop_entry.h"

namespace DesktopEntry {

namespace {
// The file's string escapes: \s \n \t \r \\ (anything else stays as written).
QString unescapeString(const QString& raw) {
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // A lone backslash at the very end is kept as written.
        if (raw[i] != QLatin1Char('\\') || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const QChar next = raw[++i];
        switch (next.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default: out += QLatin1Char('\\'); out += next; break;
        }
    }
    return out;
}

// The [Desktop Entry] group's value of `key`, raw; "" when absent.
QString entryValue(const QString& text, const QString& key, bool* found = nullptr) {
    // Keys count only inside [Desktop Entry] and outside comment lines; when a key appears twice,
    // the last value wins.
    bool inGroup = false;
    QString value;
    if (found) *found = false;
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inGroup || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0 || line.left(eq).trimmed() != key) continue;
        value = line.mid(eq + 1).trimmed();
        if (found) *found = true;
    }
    return value;
}
} // namespace

QString execArgument(const QString& path) {
    QString quoted;
    quoted.reserve(path.size() + 2);
    for (const QChar c : path) {
        // Two layers of escaping: a"b first becomes a\"b for the quoted field, then every
        // backslash is doubled for the file's string escapes, giving "a\\"b"; unescapeString and
        // execFields undo them in that order.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString autostartEntry(const QString& exePath) {
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=CorvinaNAS\nExec=") + execArgument(exePath) +
           QStringLiteral("\nX-GNOME-Autostart-enabled=true\nTerminal=false\n");
}

QStringList execFields(const QString& rawValue) {
    const QString value = unescapeString(rawValue);
    QStringList fields;
    QString current;
    bool inQuotes = false;
    bool haveField = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // Inside quotes a backslash takes the next character literally; outside, only spaces and
        // tabs split fields and quotes may join a field, so a"b c"d gives the one field ab cd.
        if (inQuotes) {
            if (c == QLatin1Char('\\') && i + 1 < value.size()) {
                current += value[++i];
            } else if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (haveField) fields << current;
            current.clear();
            haveField = false;
            continue;
        }
        if (c == QLatin1Char('"')) inQuotes = true;
        else current += c;
        haveField = true;
    }
    if (haveField) fields << current;
    return fields;
}

bool startsExecutable(const QString& entryText, const QString& exePath) {
    // Hidden=true or X-GNOME-Autostart-enabled=false disables the entry whatever its Exec says.
    if (entryValue(entryText, QStringLiteral("Hidden")) == QLatin1String("true")) return false;
    if (entryValue(entryText, QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false")) return false;
    bool found = false;
    const QString exec = entryValue(entryText, QStringLiteral("Exec"), &found);
    if (!found || exePath.isEmpty()) return false;
    const QStringList fields = execFields(exec);
    // The first Exec field must equal exePath exactly; arguments after it do not matter, and a
    // missing Exec or an empty path never matches.
    return !fields.isEmpty() && fields.front() == exePath;
}

} // namespace DesktopEntry
