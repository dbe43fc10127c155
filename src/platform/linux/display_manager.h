#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Automatic logon on Linux is the display manager's own setting: GDM's [daemon]
// AutomaticLoginEnable/AutomaticLogin in custom.conf (daemon.conf on Debian), LightDM's [Seat:*] autologin-user and
// SDDM's [Autologin] User. LightDM and SDDM read a stack of files (drop-in folders in name
// order, then their main file), the later file winning; GDM reads one file. Everything is
// relative to a configuration root that stands for "/", so tests work on a tree of their own.
// The text functions are pure; `find` and `readFiles` only read the disk (any thread).
namespace DisplayManager {

// ---- ini text ----
// The value of `key` in any of `sections` (the last assignment wins), trimmed; none when absent.
std::optional<QString> iniValue(const QString& text, const QStringList& sections, const QString& key);
// `text` with every assignment of `key` in `sections` set to `value`, or removed when `value` is
// none. A key that is not there yet goes right under the first of `sections` the text has,
// or under a new [sections.front()] at the end. Every other line stays as it was.
QString iniWithValue(const QString& text, const QStringList& sections, const QString& key, const std::optional<QString>& value);

// ---- The display managers ----
enum class Kind { gdm, lightdm, sddm };

// One installed display manager and where its setting lives.
struct Layout {
    Kind kind = Kind::gdm;
    QString name;                 // "GDM", "LightDM", "SDDM"
    QStringList files;            // absolute paths in reading order (those that exist and the main file)
    QString defaultTarget;        // absolute path a new setting is written to
    // Files below it are the administrator's; the others (under /usr) belong to the
    // distribution and are never edited, only outranked.
    QString localPrefix;
    QStringList sections;
    QString userKey;
    QString enableKey;            // GDM's on/off switch; "" for the others
};

// The display manager of the computer under `root`: the one the system names as its display
// manager (/etc/X11/default-display-manager, display-manager.service) when installed, else the
// first installed of GDM, LightDM, SDDM. None when none is installed.
std::optional<Layout> find(const QString& root);

// A file of the layout with its text ("" when it does not exist).
struct FileText {
    QString path;
    QString text;
    bool exists = false;
};
// Reads the layout's files; none (with `error`) when one exists but cannot be read.
std::optional<QList<FileText>> readFiles(const Layout& layout, QString* error);

// Whether the files switch automatic logon on for `user`.
bool autoLoginFor(const Layout& layout, const QList<FileText>& files, const QString& user);

// One file to (re)write; none when nothing needs to change.
struct Edit {
    QString path;
    QString content;
};
// Turns automatic logon on for `user`, in the file whose setting counts (the last that sets it,
// else, or when that is the distribution's, the layout's default target).
std::optional<Edit> enableEdit(const Layout& layout, const QList<FileText>& files, const QString& user);
// Turns automatic logon off: the deciding assignment is removed, or emptied where an earlier
// file would otherwise take over again (or where it is the distribution's own file).
std::optional<Edit> disableEdit(const Layout& layout, const QList<FileText>& files);

} // namespace DisplayManager
