/*
 * Manages the per-user logon entry for this program's executable path. Each check or change is an
 * awaited platform call; reported errors are logged and turned into false. A successful change is
 * announced through SystemSwitches. ensureAutoStart combines the two: it logs the current state
 * and turns the entry on when it reads as off.
 */
#include "host/auto_start.h"

#include "host/system_switches.h"

#include "core/app_log.h"
#include "platform/platform.h"
#include "platform/system_control.h"

#include <QDir>

namespace AutoStartService {

namespace {
const QString kTag = QStringLiteral("autostart");
QString exe() { return Platform::executablePath(); }
} // namespace

QCoro::Task<bool> isEnabled() {
    // The check is against this executable's path, so an entry pointing at another copy reads as
    // off.
    auto check = Platform::autoStartIsEnabled(exe());
    const Platform::SystemCheck r = co_await std::move(check);
    if (r.error) AppLog::w(kTag, QStringLiteral("检查开机自启失败"), *r.error);
    co_return r.yes;
}

QCoro::Task<bool> enable() {
    const QString path = exe();
    auto change = Platform::autoStartEnable(path);
    const Platform::SystemChange r = co_await std::move(change);
    if (r.ok) {
        AppLog::i(kTag, QStringLiteral("已配置开机自动运行: ") + QDir::toNativeSeparators(path));
        SystemSwitches::instance().announce();
        co_return true;
    }
    if (r.error) AppLog::w(kTag, QStringLiteral("配置开机自启失败"), *r.error);
    else AppLog::w(kTag, QStringLiteral("配置开机自启失败: ") + r.refusal);
    co_return false;
}

QCoro::Task<bool> disable() {
    auto change = Platform::autoStartDisable();
    const Platform::SystemChange r = co_await std::move(change);
    if (r.ok) {
        AppLog::i(kTag, QStringLiteral("已取消开机自动运行"));
        SystemSwitches::instance().announce();
        co_return true;
    }
    if (r.error) AppLog::w(kTag, QStringLiteral("取消开机自启失败"), *r.error);
    else AppLog::i(kTag, QStringLiteral("取消开机自启失败: ") + r.refusal);
    co_return false;
}

QCoro::Task<> ensureAutoStart() {
    // Exceptions from the check or the change are only logged, so this task never fails.
    try {
        auto check = isEnabled();
        const bool on = co_await std::move(check);
        AppLog::i(kTag, QStringLiteral("开机自启检查: %1 (exe=%2)")
                            .arg(on ? QStringLiteral("已启用") : QStringLiteral("未启用"), QDir::toNativeSeparators(exe())));
        if (!on) {
            // Also an entry that starts another copy of the program: it is rewritten to this one.
            auto turnOn = enable();
            // The result is not checked here: enable already logs its own failure.
            co_await std::move(turnOn);
        }
    } catch (const std::exception& e) {
        AppLog::w(kTag, QStringLiteral("开机自启处理异常"), QString::fromUtf8(e.what()));
    }
}

} // namespace AutoStartService
