/*
 * Finds the display manager of the computer under a configuration root, reads its stack of
 * configuration files, and works out the one file edit that turns automatic logon on or off.
 * `find` picks a Layout that holds the files in reading order, the default target, the sections
 * and the keys. `readFiles` turns that Layout into FileText entries. `autoLoginFor`, `enableEdit`
 * and `disableEdit` then work only on that text. A key's effective value is the one in the last
 * file that assigns it, so edits go there when the administrator owns that file, else to the
 * default target.
 */
#include "platform/linux/display_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace DisplayManager {

namespace {

// The name between the brackets, trimmed, so "[ daemon ]" gives "daemon"; "" for a line that is
// not a header, such as a lone "[".
QString sectionOf(const QString& trimmedLine) {
    if (trimmedLine.size() < 2 || !trimmedLine.startsWith(QLatin1Char('[')) || !trimmedLine.endsWith(QLatin1Char(']'))) return {};
    return trimmedLine.mid(1, trimmedLine.size() - 2).trimmed();
}

// Unlike sectionOf this accepts "[]", which switches back to the unnamed section, the same one as
// lines above any header.
bool isHeader(const QString& trimmedLine) { return trimmedLine.startsWith(QLatin1Char('[')) && trimmedLine.endsWith(QLatin1Char(']')); }

// The value when `trimmedLine` assigns `key`, else none.
std::optional<QString> assignment(const QString& trimmedLine, const QString& key) {
    // Comment lines never assign, so "#AutomaticLogin=bob" does not count.
    if (trimmedLine.startsWith(QLatin1Char('#')) || trimmedLine.startsWith(QLatin1Char(';'))) return std::nullopt;
    const qsizetype eq = trimmedLine.indexOf(QLatin1Char('='));
    // Only the first "=" splits, so "User=a=b" gives "a=b"; the key must match exactly and
    // case-sensitively after trimming.
    if (eq < 0 || trimmedLine.left(eq).trimmed() != key) return std::nullopt;
    return trimmedLine.mid(eq + 1).trimmed();
}

// Drops only the empty piece a final newline leaves, so "a\nb\n" gives two lines and iniWithValue,
// which ends with one newline, can write it back unchanged.
QStringList linesOf(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

bool truthy(const std::optional<QString>& v) {
    // Only "true" in any case or "1" counts; "yes", "on" and an absent value are false.
    return v && (v->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || *v == QLatin1String("1"));
}

// Trailing slashes of the root are stripped before joining: root "/" with "/etc/gdm3" gives
// "/etc/gdm3", and "/tmp/r/" gives "/tmp/r/etc/gdm3".
QString under(const QString& root, const char* path) {
    QString base = root;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + QLatin1String(path);
}

bool isDir(const QString& path) { return QFileInfo(path).isDir(); }
bool exists(const QString& path) { return QFileInfo::exists(path); }

// The *.conf files of a drop-in folder, in name order.
QStringList dropIns(const QString& dir) {
    QStringList out;
    const QDir d(dir);
    if (!d.exists()) return out;
    // Only readable regular files are listed, sorted by name, so 10-a.conf is read before
    // 50-b.conf and the later one wins.
    for (const QString& name : d.entryList({QStringLiteral("*.conf")}, QDir::Files | QDir::Readable, QDir::Name)) out << d.filePath(name);
    return out;
}

// Debian builds gdm3 to read daemon.conf; upstream GDM (Ubuntu's, Fedora's, ...) reads custom.conf. The file
// the system ships decides; with neither there, a Debian-family system gets daemon.conf.
Layout gdm(const QString& root, const QString& dir) {
    Layout l;
    l.kind = Kind::gdm;
    l.name = QStringLiteral("GDM");
    const QString debian = dir + QStringLiteral("/daemon.conf");
    const QString upstream = dir + QStringLiteral("/custom.conf");
    const bool useDebian = exists(debian) || (!exists(upstream) && exists(under(root, "/etc/debian_version")));
    l.files = {useDebian ? debian : upstream};
    // GDM reads a single file, so that file is both the whole list and the target, and it sits
    // under localPrefix.
    l.defaultTarget = l.files.front();
    l.localPrefix = dir + QLatin1Char('/');
    l.sections = {QStringLiteral("daemon")};
    l.userKey = QStringLiteral("AutomaticLogin");
    l.enableKey = QStringLiteral("AutomaticLoginEnable");
    return l;
}

Layout lightdm(const QString& root) {
    Layout l;
    l.kind = Kind::lightdm;
    l.name = QStringLiteral("LightDM");
    // Distribution drop-ins come first, then the administrator's, then the main file, so the main
    // file outranks every drop-in.
    l.files = dropIns(under(root, "/usr/share/lightdm/lightdm.conf.d")) + dropIns(under(root, "/etc/lightdm/lightdm.conf.d"));
    l.files << under(root, "/etc/lightdm/lightdm.conf");
    // New LightDM settings go to /etc/lightdm/lightdm.conf, the last file read.
    l.defaultTarget = l.files.back();
    l.localPrefix = under(root, "/etc/");
    // [SeatDefaults] is the older name of [Seat:*].
    l.sections = {QStringLiteral("Seat:*"), QStringLiteral("SeatDefaults")};
    l.userKey = QStringLiteral("autologin-user");
    return l;
}

Layout sddm(const QString& root) {
    Layout l;
    l.kind = Kind::sddm;
    l.name = QStringLiteral("SDDM");
    l.files = dropIns(under(root, "/usr/lib/sddm/sddm.conf.d")) + dropIns(under(root, "/etc/sddm.conf.d"));
    l.files << under(root, "/etc/sddm.conf");
    const QString dropInDir = under(root, "/etc/sddm.conf.d");
    // When the target file does not exist yet it is not in `files`, and readFiles appends it.
    l.defaultTarget = isDir(dropInDir) ? dropInDir + QStringLiteral("/mirohost-autologin.conf") : l.files.back();
    l.localPrefix = under(root, "/etc/");
    l.sections = {QStringLiteral("Autologin")};
    l.userKey = QStringLiteral("User");
    return l;
}

std::optional<Kind> kindNamed(QString name) {
    // Accepts a path or a unit name: "/usr/sbin/gdm3\n" reduces to "gdm3", and "gdm.service" loses
    // its 8-character suffix to give "gdm".
    name = QFileInfo(name.trimmed()).fileName();
    if (name.endsWith(QLatin1String(".service"))) name.chop(8);
    if (name == QLatin1String("gdm3") || name == QLatin1String("gdm")) return Kind::gdm;
    if (name == QLatin1String("lightdm")) return Kind::lightdm;
    if (name == QLatin1String("sddm")) return Kind::sddm;
    return std::nullopt;
}

// The display manager the system starts, as it names it.
std::optional<Kind> configuredKind(const QString& root) {
    QFile named(under(root, "/etc/X11/default-display-manager"));
    if (named.open(QIODevice::ReadOnly))
        if (const auto k = kindNamed(QString::fromUtf8(named.readAll()))) return k;
    const QString unit = under(root, "/etc/systemd/system/display-manager.service");
    // A link target such as ".../sddm.service" is reduced to "sddm" by kindNamed.
    if (QFileInfo(unit).isSymLink()) return kindNamed(QFile::symLinkTarget(unit));
    return std::nullopt;
}

std::optional<Layout> installed(const QString& root, Kind kind) {
    switch (kind) {
    case Kind::gdm:
        // /etc/gdm3 is checked first, so a system with both folders uses gdm3.
        if (isDir(under(root, "/etc/gdm3"))) return gdm(root, under(root, "/etc/gdm3"));
        if (isDir(under(root, "/etc/gdm"))) return gdm(root, under(root, "/etc/gdm"));
        return std::nullopt;
    case Kind::lightdm:
        if (isDir(under(root, "/etc/lightdm"))) return lightdm(root);
        return std::nullopt;
    case Kind::sddm:
        // Any of the drop-in folder, the main file or /usr/lib/sddm counts as SDDM being
        // installed.
        if (isDir(under(root, "/etc/sddm.conf.d")) || exists(under(root, "/etc/sddm.conf")) || isDir(under(root, "/usr/lib/sddm")))
            return sddm(root);
        return std::nullopt;
    }
    return std::nullopt;
}

// Index of the last file that assigns the key (whatever value), or -1.
qsizetype lastSetter(const Layout& layout, const QList<FileText>& files, const QString& key) {
    qsizetype last = -1;
    for (qsizetype i = 0; i < files.size(); ++i)
        if (iniValue(files[i].text, layout.sections, key)) last = i;
    return last;
}

std::optional<QString> effective(const Layout& layout, const QList<FileText>& files, const QString& key) {
    const qsizetype i = lastSetter(layout, files, key);
    if (i < 0) return std::nullopt;
    return iniValue(files[i].text, layout.sections, key);
}

// A plain prefix test: with root "/", /etc/sddm.conf.d/x.conf is local, while
// /usr/lib/sddm/sddm.conf.d/x.conf is not.
bool isLocal(const Layout& layout, const FileText& file) { return file.path.startsWith(layout.localPrefix); }

qsizetype indexOf(const QList<FileText>& files, const QString& path) {
    for (qsizetype i = 0; i < files.size(); ++i)
        if (files[i].path == path) return i;
    return -1;
}

// Whether `a` is read before `b` (the order of the layout's list; a default target that does
// not exist yet is in no list, and holds nothing).
bool isBefore(const Layout& layout, const FileText& a, const FileText& b) {
    return layout.files.indexOf(a.path) < layout.files.indexOf(b.path);
}

std::optional<Edit> editOf(const FileText& file, const QString& content) {
    // A file that does not exist yet is written even with empty content; an existing one is
    // written only when its text changes.
    if (file.exists && content == file.text) return std::nullopt;
    return Edit{file.path, content};
}

} // namespace

// Lines before any header belong to section "". Later assignments overwrite earlier ones, across
// repeated groups too, so "[daemon]\nA=1\n[daemon]\nA=2" gives "2".
std::optional<QString> iniValue(const QString& text, const QStringList& sections, const QString& key) {
    QString section;
    std::optional<QString> value;
    for (const QString& raw : linesOf(text)) {
        const QString line = raw.trimmed();
        if (isHeader(line)) {
            section = sectionOf(line);
            continue;
        }
        if (!sections.contains(section)) continue;
        if (const auto v = assignment(line, key)) value = v;
    }
    return value;
}

QString iniWithValue(const QString& text, const QStringList& sections, const QString& key, const std::optional<QString>& value) {
    QStringList out;
    QString section;
    bool written = false;
    for (const QString& raw : linesOf(text)) {
        const QString line = raw.trimmed();
        if (isHeader(line)) {
            section = sectionOf(line);
            out << raw;
            continue;
        }
        // Every matching assignment becomes "key=value" in its place, or is dropped when `value`
        // is none; all other lines keep their raw text.
        if (sections.contains(section) && assignment(line, key)) {
            if (value) {
                out << key + QLatin1Char('=') + *value;
                written = true;
            }
            continue;
        }
        out << raw;
    }
    // The key is inserted only when no assignment was rewritten. It goes after the first header of
    // the earliest name in `sections` that the text has, so LightDM prefers [Seat:*] even when
    // [SeatDefaults] comes first in the file.
    if (value && !written) {
        bool placed = false;
        for (const QString& s : sections) {
            for (qsizetype i = 0; i < out.size() && !placed; ++i) {
                if (isHeader(out[i].trimmed()) && sectionOf(out[i].trimmed()) == s) {
                    out.insert(i + 1, key + QLatin1Char('=') + *value);
                    placed = true;
                }
            }
            if (placed) break;
        }
        if (!placed) {
            // A blank line separates the new group from preceding non-blank text.
            if (!out.isEmpty() && !out.back().trimmed().isEmpty()) out << QString();
            out << QLatin1Char('[') + sections.front() + QLatin1Char(']') << key + QLatin1Char('=') + *value;
        }
    }
    // Empty output gives "" rather than a lone newline; otherwise the text ends with exactly one
    // newline.
    return out.isEmpty() ? QString() : out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

std::optional<Layout> find(const QString& root) {
    // The named display manager wins only when it is installed; otherwise the fixed order GDM,
    // LightDM, SDDM decides.
    if (const auto preferred = configuredKind(root))
        if (auto layout = installed(root, *preferred)) return layout;
    for (const Kind k : {Kind::gdm, Kind::lightdm, Kind::sddm})
        if (auto layout = installed(root, k)) return layout;
    return std::nullopt;
}

std::optional<QList<FileText>> readFiles(const Layout& layout, QString* error) {
    QList<FileText> out;
    QStringList paths = layout.files;
    // The default target is appended when it is not listed, so enableEdit and disableEdit can find
    // it by indexOf; a missing file stays with exists false and empty text.
    if (!paths.contains(layout.defaultTarget)) paths << layout.defaultTarget;
    for (const QString& path : paths) {
        FileText f{path, {}, false};
        QFile file(path);
        if (file.exists()) {
            // One existing but unreadable file fails the whole read, so no edit is computed from
            // partial text.
            if (!file.open(QIODevice::ReadOnly)) {
                if (error) *error = path + QStringLiteral(": ") + file.errorString();
                return std::nullopt;
            }
            f.text = QString::fromUtf8(file.readAll());
            f.exists = true;
        }
        out << f;
    }
    return out;
}

bool autoLoginFor(const Layout& layout, const QList<FileText>& files, const QString& user) {
    // An absent user key compares unequal to any user, and an empty user never matches.
    if (user.isEmpty() || effective(layout, files, layout.userKey) != user) return false;
    // With an on/off key (GDM) the effective switch must also read true.
    return layout.enableKey.isEmpty() || truthy(effective(layout, files, layout.enableKey));
}

std::optional<Edit> enableEdit(const Layout& layout, const QList<FileText>& files, const QString& user) {
    qsizetype target = lastSetter(layout, files, layout.userKey);
    // If LightDM's user is set only in a /usr/share drop-in, that file is not local, so the edit
    // goes to /etc/lightdm/lightdm.conf, which is read after it.
    if (target < 0 || !isLocal(layout, files[target])) target = indexOf(files, layout.defaultTarget);
    if (target < 0) return std::nullopt;
    QString content = iniWithValue(files[target].text, layout.sections, layout.userKey, user);
    // The switch is written into the same content, so both keys land in one file.
    if (!layout.enableKey.isEmpty()) content = iniWithValue(content, layout.sections, layout.enableKey, QStringLiteral("true"));
    return editOf(files[target], content);
}

std::optional<Edit> disableEdit(const Layout& layout, const QList<FileText>& files) {
    if (!layout.enableKey.isEmpty()) {
        // GDM: switched off, and no user named any more.
        const qsizetype target = lastSetter(layout, files, layout.userKey) >= 0 ? lastSetter(layout, files, layout.userKey)
                                                                                  : lastSetter(layout, files, layout.enableKey);
        // Negative only when neither key is assigned anywhere, which leaves nothing to switch off.
        if (target < 0) return std::nullopt;
        // The user key is removed; the switch is rewritten to false only where it read true in
        // that file.
        QString content = iniWithValue(files[target].text, layout.sections, layout.userKey, std::nullopt);
        if (truthy(iniValue(content, layout.sections, layout.enableKey)))
            content = iniWithValue(content, layout.sections, layout.enableKey, QStringLiteral("false"));
        return editOf(files[target], content);
    }
    qsizetype target = lastSetter(layout, files, layout.userKey);
    if (target < 0) return std::nullopt;
    // An empty or absent user value in the deciding file means automatic logon is already off.
    if (iniValue(files[target].text, layout.sections, layout.userKey).value_or(QString()).isEmpty()) return std::nullopt;
    // Removing the assignment would hand the decision back to an earlier file that names a user;
    // the distribution's files are outranked by an empty one of ours instead.
    bool nobody = false;
    // A distribution file is never edited; the default target gets an empty assignment instead.
    if (!isLocal(layout, files[target])) {
        target = indexOf(files, layout.defaultTarget);
        if (target < 0) return std::nullopt;
        nobody = true;
    }
    // Removing is enough only when no earlier file names a user. If 10-a.conf has User=alice and
    // the target has User=bob, removing bob would bring alice back, so "User=" is written.
    for (qsizetype i = 0; i < files.size() && !nobody; ++i)
        if (i != target && isBefore(layout, files[i], files[target]) &&
            !iniValue(files[i].text, layout.sections, layout.userKey).value_or(QString()).isEmpty())
            nobody = true;
    const QString content =
        iniWithValue(files[target].text, layout.sections, layout.userKey, nobody ? std::optional<QString>(QString()) : std::nullopt);
    return editOf(files[target], content);
}

} // namespace DisplayManager
