/*
 * Writes shell scripts that stand in for system tools into temporary folders and puts those
 * folders first on PATH. Each script appends its name and arguments to calls.log in its own
 * folder, can print fixed text, then exits with a chosen code or runs its arguments. The power
 * tool guard is a process-wide folder of failing scripts that is never deleted. Unless only is
 * set, FakeTools places the guard folder between its own folder and the saved PATH.
 */
#include "support/fake_tools.h"

#include <QDir>
#include <QFile>

namespace {
// Allocated once and never freed, so the guard folder lasts the whole run.
QTemporaryDir* guardDir = nullptr;

void writeScript(const QString& path, const QByteArray& text) {
    QFile f(path);
    // If the file cannot be created, the tool is simply absent.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    f.write(text);
    f.close();
    // Without the execute bits, the shell would not run the script when found on PATH.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                     QFile::ExeOther);
}

QByteArray script(const QString& name, const QString& recordFile, int exitCode, bool passThrough, const QByteArray& stdoutText) {
    QByteArray s = "#!/bin/sh\n";
    // Each call is one line: the tool name, a blank, then $*, which joins the arguments with
    // blanks.
    s += "echo \"" + name.toUtf8() + " $*\" >> '" + recordFile.toUtf8() + "'\n";
    // The text is printed as is, without a newline added.
    if (!stdoutText.isEmpty()) s += "printf '%s' '" + stdoutText + "'\n";
    // With passThrough, the arguments are run as a command and its exit status is passed on.
    if (passThrough) s += "\"$@\"\nexit $?\n";
    else s += "exit " + QByteArray::number(exitCode) + "\n";
    return s;
}
} // namespace

FakeTools::FakeTools(bool only) : m_savedPath(qgetenv("PATH")) {
    const QByteArray mine = QDir(m_dir.path()).absolutePath().toUtf8();
    // The fakes need no PATH themselves (their shell is /bin/sh, they use its built-ins only).
    if (only) {
        qputenv("PATH", mine);
        return;
    }
    // Otherwise the guard stays in front of the system's folders.
    const QByteArray guard = powerToolGuardDir().toUtf8();
    // Order: the fakes, then the guard if it exists, then the PATH as it was when this object was
    // built.
    qputenv("PATH", guard.isEmpty() ? mine + ':' + m_savedPath : mine + ':' + guard + ':' + m_savedPath);
}

// Restores exactly the PATH saved at construction.
FakeTools::~FakeTools() { qputenv("PATH", m_savedPath); }

void FakeTools::add(const QString& name, int exitCode, bool passThrough, const QByteArray& stdoutText) {
    writeScript(m_dir.filePath(name), script(name, m_dir.filePath(QStringLiteral("calls.log")), exitCode, passThrough, stdoutText));
}

QStringList FakeTools::calls() const {
    QFile f(m_dir.filePath(QStringLiteral("calls.log")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // The log ends with a newline, so split leaves one empty last entry that must be removed.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

void installPowerToolGuard() {
    // Later calls do nothing, so the guard is installed once and PATH is not prefixed twice.
    if (guardDir) return;
    guardDir = new QTemporaryDir;
    const QString record = guardDir->filePath(QStringLiteral("calls.log"));
    for (const char* tool : {"systemctl", "shutdown", "poweroff", "reboot", "halt", "telinit", "init", "loginctl", "pkexec", "sudo"})
        writeScript(guardDir->filePath(QLatin1String(tool)), script(QLatin1String(tool), record, 1, false, {}));
    qputenv("PATH", QDir(guardDir->path()).absolutePath().toUtf8() + ':' + qgetenv("PATH"));
}

QString powerToolGuardDir() { return guardDir ? QDir(guardDir->path()).absolutePath() : QString(); }
