/*
 * Prepares an in-place upgrade and decides whether one is allowed. upgradeLaunch describes one
 * script to write and a /bin/sh command to run it, but it writes nothing itself.
 * selfReplaceRefusal makes its checks in order, /usr, then directory access, then dpkg ownership,
 * and returns the first refusal message or nullopt. Two helpers start a detached program or open a
 * URL.
 */
#include "platform/upgrade.h"

#include "platform/tool_process.h"
#include "platform/upgrade_script_text.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <unistd.h>

namespace Platform {

// The script goes into updaterDir as run_update.sh. Because /bin/sh runs it by path, the file does
// not need execute permission.
UpgradeLaunch upgradeLaunch(const UpgradeLayout& layout) {
    const QString script = layout.updaterDir + QStringLiteral("/run_update.sh");
    UpgradeLaunch launch;
    launch.files.push_back(
        {script, UpgradeScriptText::posixScript(layout.programDir, layout.updaterDir, layout.exeName, layout.processId, layout.arguments), true});
    launch.program = QStringLiteral("/bin/sh");
    launch.arguments = {script};
    return launch;
}

QCoro::Task<std::optional<QString>> selfReplaceRefusal(QString programDir, QString exePath) {
    const QString dir = QDir::cleanPath(programDir);
    // Files under /usr belong to the system's packages, whoever may write there.
    if (dir == QStringLiteral("/usr") || dir.startsWith(QStringLiteral("/usr/")))
        co_return QStringLiteral("程序由系统软件包安装（%1），请通过软件包升级").arg(dir);
    // Replacing files needs write permission on the folder, and X_OK lets its entries be reached.
    if (::access(QFile::encodeName(dir).constData(), W_OK | X_OK) != 0)
        co_return QStringLiteral("程序目录不可写: %1").arg(dir);
    // An installation from our .deb (or any package) is upgraded through the package manager.
    auto query = runTool(QStringLiteral("dpkg"), {QStringLiteral("-S"), exePath});
    // "dpkg -S" exits with 0 when a package owns the path. If dpkg cannot be started, ran() is
    // false and the upgrade is allowed.
    const ToolRun owner = co_await std::move(query);
    // The output looks like "pkg: /path", and the text before the first ':' is the package name,
    // so "pkg:amd64: /p" gives "pkg".
    if (owner.ran() && owner.exitCode == 0)
        co_return QStringLiteral("程序由系统软件包安装（%1），请通过软件包升级").arg(owner.outText().section(QLatin1Char(':'), 0, 0));
    co_return std::nullopt;
}

// The child keeps running after this process ends. Standard input is the null device, so the child
// gets no input.
std::optional<QString> startDetachedProgram(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) return process.errorString();
    return std::nullopt;
}

// openUrl only reports whether some handler accepted the URL. A false result becomes the message
// returned.
std::optional<QString> openInBrowser(const QString& url) {
    if (!QDesktopServices::openUrl(QUrl(url))) return QStringLiteral("no browser could open ") + url;
    return std::nullopt;
}

} // namespace Platform
