#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <QCoroTask>

// How the program replaces itself once a new version has been unpacked: after this process has
// ended, a script of the system's own kind waits for it to be gone, copies the new files over the
// program folder, starts the new executable and removes the temporary files. Windows runs a
// PowerShell script through a hidden wscript.exe launcher; Linux a POSIX shell script.
namespace Platform {

struct UpgradeLayout {
    QString programDir;  // the folder holding the running executable, "/" separators
    QString updaterDir;  // the temporary folder with "mirohost.zip" and "new", "/" separators
    QString exeName;     // the executable's file name
    qint64 processId = 0;
    // The running program's arguments (without the program): the new version starts with them, so a host
    // without a window comes back without one.
    QStringList arguments;
};

struct UpgradeFile {
    QString path;  // "/" separators
    QByteArray content;
    bool executable = false;
};

struct UpgradeLaunch {
    std::vector<UpgradeFile> files;  // written in this order, each flushed to disk
    QString program;
    QStringList arguments;           // started detached once every file is written
};

UpgradeLaunch upgradeLaunch(const UpgradeLayout& layout);

// Why the program cannot replace itself where it is installed (a folder this user cannot write,
// files the system's package manager owns), or none. Never throws, never blocks the event loop.
QCoro::Task<std::optional<QString>> selfReplaceRefusal(QString programDir, QString exePath);

// Starts `program` so that it outlives this process. The error's text, or none.
std::optional<QString> startDetachedProgram(const QString& program, const QStringList& arguments);

// Opens `url` in the user's web browser. The error's text, or none.
std::optional<QString> openInBrowser(const QString& url);

} // namespace Platform
