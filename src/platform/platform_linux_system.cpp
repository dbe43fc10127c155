#include "platform/linux/desktop_entry.h"
#include "platform/words.h"
#include "platform/linux/display_manager.h"
#include "platform/system_control.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtConcurrent>

#include <QCoroFuture>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace Platform {

namespace {

QString autoStartFile() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty()) return {};
        base = home + QStringLiteral("/.config");
    }
    return base + QStringLiteral("/autostart/mirohost.desktop");
}

// The folder that stands for "/" when the display manager's files are looked for; tests point
// it at a tree of their own.
QString configRoot() { return qEnvironmentVariable("MIROHOST_CONFIG_ROOT"); }

// The user automatic logon is for: USER, LOGNAME, else the account of the process.
QString currentUser() {
    for (const char* name : {"USER", "LOGNAME"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty()) return value;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) return QString::fromLocal8Bit(found->pw_name);
    return {};
}

const QString kNoDisplayManager = QStringLiteral("未找到可设置自动登录的显示管理器（支持 GDM、LightDM、SDDM）");

// The file written whole; a new one readable by everybody, like the rest of /etc.
std::optional<QString> writeWhole(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) return QStringLiteral("cannot create ") + info.absolutePath();
    const QFileDevice::Permissions perms = info.exists() ? QFile::permissions(path)
                                                         : (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return f.errorString();
    f.setPermissions(perms);
    if (f.write(bytes) != bytes.size()) return f.errorString();
    if (!f.commit()) return f.errorString();
    return std::nullopt;
}

// What a change of automatic logon comes to, worked out from the files.
struct AutoLoginPlan {
    SystemChange done;                         // the answer when nothing is left to write
    std::optional<DisplayManager::Edit> edit;  // the file to write otherwise
};

AutoLoginPlan planAutoLogin(const QString& root, const QString& user, bool enable) {
    AutoLoginPlan plan;
    const auto layout = DisplayManager::find(root);
    if (!layout) {
        // Nothing can have switched it on: off is what was asked for.
        plan.done = enable ? SystemChange{false, kNoDisplayManager, {}} : SystemChange{true, {}, {}};
        return plan;
    }
    QString error;
    const auto files = DisplayManager::readFiles(*layout, &error);
    if (!files) {
        plan.done = {false, error, {}};
        return plan;
    }
    plan.edit = enable ? DisplayManager::enableEdit(*layout, *files, user) : DisplayManager::disableEdit(*layout, *files);
    plan.done = {true, {}, {}};
    return plan;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Start at logon

QCoro::Task<SystemCheck> autoStartIsEnabled(QString exePath) {
    auto future = QtConcurrent::run([exePath]() -> SystemCheck {
        const QString path = autoStartFile();
        QFile f(path);
        if (path.isEmpty() || !f.exists()) return {false, {}};
        if (!f.open(QIODevice::ReadOnly)) return {false, path + QStringLiteral(": ") + f.errorString()};
        return {DesktopEntry::startsExecutable(QString::fromUtf8(f.readAll()), exePath), {}};
    });
    const SystemCheck check = co_await future;
    co_return check;
}

QCoro::Task<SystemChange> autoStartEnable(QString exePath) {
    auto future = QtConcurrent::run([exePath]() -> SystemChange {
        const QString path = autoStartFile();
        if (path.isEmpty()) return {false, QStringLiteral("no configuration folder (HOME unset)"), {}};
        if (const auto error = writeWhole(path, DesktopEntry::autostartEntry(exePath).toUtf8())) return {false, *error, {}};
        return {true, {}, {}};
    });
    const SystemChange change = co_await future;
    co_return change;
}

QCoro::Task<SystemChange> autoStartDisable() {
    auto future = QtConcurrent::run([]() -> SystemChange {
        const QString path = autoStartFile();
        if (path.isEmpty() || !QFile::exists(path)) return {false, QStringLiteral("no autostart entry"), {}};
        QFile f(path);
        if (!f.remove()) return {false, f.errorString(), {}};
        return {true, {}, {}};
    });
    const SystemChange change = co_await future;
    co_return change;
}

// ---------------------------------------------------------------------------------------
// Elevation and automatic logon

QCoro::Task<SystemCheck> isElevated() { co_return SystemCheck{::geteuid() == 0, {}}; }

QCoro::Task<SystemCheck> autoLoginIsEnabled() {
    const QString root = configRoot();
    const QString user = currentUser();
    auto future = QtConcurrent::run([root, user]() -> SystemCheck {
        const auto layout = DisplayManager::find(root);
        if (!layout) return {false, {}};
        QString error;
        const auto files = DisplayManager::readFiles(*layout, &error);
        if (!files) return {false, error};
        return {DisplayManager::autoLoginFor(*layout, *files, user), {}};
    });
    const SystemCheck check = co_await future;
    co_return check;
}

QCoro::Task<std::optional<QString>> autoLoginUnavailable() {
    const QString root = configRoot();
    auto future = QtConcurrent::run([root]() -> std::optional<QString> {
        if (DisplayManager::find(root)) return std::nullopt;
        return kNoDisplayManager;
    });
    const std::optional<QString> why = co_await future;
    co_return why;
}

QCoro::Task<SystemChange> autoLoginApply(std::optional<QString> password, QString, bool elevate) {
    // The display managers log the user on without a password: it is neither needed nor kept.
    const bool enable = password.has_value();
    const QString root = configRoot();
    const QString user = currentUser();
    if (enable && user.isEmpty()) co_return SystemChange{false, QStringLiteral("current user unknown"), {}};
    auto planning = QtConcurrent::run([root, user, enable] { return planAutoLogin(root, user, enable); });
    const AutoLoginPlan plan = co_await planning;
    if (!plan.edit) co_return plan.done;
    const DisplayManager::Edit edit = *plan.edit;
    if (!elevate) {
        auto writing = QtConcurrent::run([edit] { return writeWhole(edit.path, edit.content.toUtf8()); });
        const std::optional<QString> error = co_await writing;
        if (error) co_return SystemChange{false, edit.path + QStringLiteral(": ") + *error, {}};
        co_return SystemChange{true, {}, {}};
    }
    // Through the system's elevation prompt: the new content goes to "tee" on its standard
    // input, so no shell ever reads text built here.
    auto running = runTool(QStringLiteral("pkexec"), {QStringLiteral("tee"), edit.path}, edit.content.toUtf8());
    const ToolRun run = co_await std::move(running);
    if (!run.ran()) co_return SystemChange{false, {}, run.startError};
    if (run.exitCode != 0)
        co_return SystemChange{false, QStringLiteral("pkexec tee %1: exit=%2 %3").arg(edit.path).arg(run.exitCode).arg(run.errText()), {}};
    co_return SystemChange{true, {}, {}};
}

// ---------------------------------------------------------------------------------------
// Power

PowerPlan powerPlan(PowerAction action, int delaySeconds) {
    // systemd acts at once, so the host keeps the delay itself (and can drop it on a cancel).
    return {qint64(delaySeconds) * 1000,
            {QStringLiteral("systemctl"), {action == PowerAction::reboot ? QStringLiteral("reboot") : QStringLiteral("poweroff")}}};
}

std::optional<ToolCommand> powerCancelCommand() { return std::nullopt; }

const PlatformWords& words() { return linuxWords(); }

} // namespace Platform
