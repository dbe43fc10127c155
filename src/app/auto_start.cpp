/*
 * Reads, turns on and turns off starting this executable at login, each platform call run on a
 * worker thread through QtConcurrent and awaited, so the caller's event loop keeps turning.
 * ensureAutoStart chains the check and the enabling; the others log their outcome.
 */
#include "app/auto_start.h"

#include "core/app_log.h"
#include "platform/platform.h"

#include <QDir>
#include <QtConcurrent>

#include <QCoroFuture>

namespace AutoStartService {

namespace {
const QString kTag = QStringLiteral("autostart");
QString exe() { return Platform::executablePath(); }
} // namespace

// A failed check resolves to false, the same as "off", and its error text is dropped.
QCoro::Task<bool> isEnabled() {
    // Read here, before the worker starts, and copied into the lambda.
    const QString path = exe();
    auto future = QtConcurrent::run([path] { return Platform::autoStartIsEnabled(path); });
    const auto r = co_await future;
    co_return r.ok;
}

QCoro::Task<bool> enable() {
    const QString path = exe();
    auto future = QtConcurrent::run([path] { return Platform::autoStartEnable(path); });
    const auto r = co_await future;
    if (r.ok) {
        AppLog::i(kTag, QStringLiteral("已配置开机自动运行: ") + QDir::toNativeSeparators(path));
        co_return true;
    }
    AppLog::w(kTag, QStringLiteral("配置开机自启失败: ") + r.error);
    co_return false;
}

QCoro::Task<bool> disable() {
    auto future = QtConcurrent::run([] { return Platform::autoStartDisable(); });
    const auto r = co_await future;
    if (r.ok) {
        AppLog::i(kTag, QStringLiteral("已取消开机自动运行"));
        co_return true;
    }
    AppLog::i(kTag, QStringLiteral("取消开机自启失败: ") + r.error);
    co_return false;
}

// Enables only when the check says off; an enable that fails is logged by enable() and not
// retried, and exceptions end here as a warning.
QCoro::Task<> ensureAutoStart() {
    try {
        auto check = isEnabled();
        const bool on = co_await std::move(check);
        AppLog::i(kTag, QStringLiteral("开机自启检查: %1 (exe=%2)")
                            .arg(on ? QStringLiteral("已启用") : QStringLiteral("未启用"), QDir::toNativeSeparators(exe())));
        if (!on) {
            auto turnOn = enable();
            co_await std::move(turnOn);
        }
    } catch (const std::exception& e) {
        AppLog::w(kTag, QStringLiteral("开机自启处理异常"), QString::fromUtf8(e.what()));
    }
}

} // namespace AutoStartService
