#include "platform/upgrade.h"

#include "platform/upgrade_script_text.h"

#include <QDir>
#include <QProcess>

namespace Platform {

UpgradeLaunch upgradeLaunch(const UpgradeLayout& layout) {
    const QString updater = QDir::toNativeSeparators(layout.updaterDir);
    const QString ps1 = updater + QStringLiteral("\\run_update.ps1");
    UpgradeLaunch launch;
    launch.files.push_back({layout.updaterDir + QStringLiteral("/run_update.ps1"),
                            UpgradeScriptText::windowsPs1(QDir::toNativeSeparators(layout.programDir), updater, layout.arguments), false});
    launch.files.push_back({layout.updaterDir + QStringLiteral("/run_update.vbs"), UpgradeScriptText::windowsVbs(ps1), false});
    // The launcher starts PowerShell without a window and returns at once.
    launch.program = QStringLiteral("wscript.exe");
    launch.arguments = {updater + QStringLiteral("\\run_update.vbs")};
    return launch;
}

QCoro::Task<std::optional<QString>> selfReplaceRefusal(QString, QString) {
    // The script copies with robocopy and reports nothing back; the folder is tried as it is.
    co_return std::nullopt;
}

std::optional<QString> startDetachedProgram(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!process.startDetached()) return process.errorString();
    return std::nullopt;
}

std::optional<QString> openInBrowser(const QString& url) {
    // The shell opens a URL given to explorer.exe in the default browser.
    if (!QProcess::startDetached(QStringLiteral("explorer.exe"), {url})) return QStringLiteral("explorer.exe could not be started");
    return std::nullopt;
}

} // namespace Platform
