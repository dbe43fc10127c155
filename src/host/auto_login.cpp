/*
 * Every public call asks the platform layer again, logs any error it reports and returns false
 * instead of throwing. enable and disable share one routine. It first checks elevation, then hands
 * the password (none to switch off) and a result file derived from this process's id to the
 * platform call. A successful change is announced through SystemSwitches.
 */
#include "host/auto_login.h"

#include "host/system_switches.h"

#include "core/app_log.h"
#include "core/file_table.h"
#include "platform/system_control.h"

#include <QCoreApplication>

#include <exception>

namespace AutoLoginService {

namespace {
const QString kTag = QStringLiteral("autologin");

QCoro::Task<bool> change(std::optional<QString> password) {
    try {
        const QString resultFile = _resultFile();
        auto check = isElevated();
        const bool elevated = co_await std::move(check);
        // The last argument asks for an elevation prompt only when the host is not already
        // elevated.
        auto apply = Platform::autoLoginApply(std::move(password), resultFile, !elevated);
        const Platform::SystemChange r = co_await std::move(apply);
        if (r.ok) {
            SystemSwitches::instance().announce();
            co_return true;
        }
        // An error is logged with its detail; without one, the platform's refusal text says why it
        // declined.
        if (r.error) AppLog::w(kTag, QStringLiteral("自动登录配置异常"), *r.error);
        else AppLog::w(kTag, QStringLiteral("自动登录配置失败: ") + r.refusal);
    } catch (const std::exception& e) {
        // Exceptions from either awaited step end up here, so the caller only ever sees false.
        AppLog::w(kTag, QStringLiteral("自动登录配置异常"), QString::fromUtf8(e.what()));
    }
    co_return false;
}
} // namespace

QString _resultFile() { return FileTable::autoLoginResultFile(QCoreApplication::applicationPid()); }

QCoro::Task<bool> isElevated() {
    auto check = Platform::isElevated();
    const Platform::SystemCheck r = co_await std::move(check);
    if (r.error) AppLog::w(kTag, QStringLiteral("管理员权限检测失败"), *r.error);
    co_return r.yes;
}

QCoro::Task<bool> isEnabled() {
    auto check = Platform::autoLoginIsEnabled();
    const Platform::SystemCheck r = co_await std::move(check);
    if (r.error) AppLog::w(kTag, QStringLiteral("检查自动登录失败"), *r.error);
    co_return r.yes;
}

QCoro::Task<bool> enable(QString password) { return change(std::move(password)); }

QCoro::Task<bool> disable() { return change(std::nullopt); }

QCoro::Task<std::optional<QString>> unavailable() { return Platform::autoLoginUnavailable(); }

} // namespace AutoLoginService
