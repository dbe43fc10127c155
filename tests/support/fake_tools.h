#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// Stand-ins for system tools (systemctl, pkexec, reg, ...): shell scripts in a folder of their
// own that record every call ("name arg1 arg2 ...", one line each) and exit with the code the
// test chose. While the object lives its folder comes first on PATH, so the program under test
// finds them instead of the real tools; the previous PATH comes back afterwards.
class FakeTools {
public:
    // `only`: PATH holds nothing but the fakes, so a tool the test did not fake is not found at
    // all (and pass-through fakes find nothing to run).
    explicit FakeTools(bool only = false);
    ~FakeTools();

    // A tool that records its call and exits with `exitCode`; with `passThrough` it then runs
    // its arguments as a command (a pkexec that grants at once) and exits with its code.
    void add(const QString& name, int exitCode = 0, bool passThrough = false, const QByteArray& stdoutText = {});
    // The recorded calls, in order.
    QStringList calls() const;
    QString dir() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_savedPath;
};

// The test binary's guard: failing, recording stand-ins for every tool that could power the
// machine off or ask for rights, first on PATH for the whole run, so that no test can reach
// the real ones. Installed once by the test main.
void installPowerToolGuard();
// The folder of that guard.
QString powerToolGuardDir();
