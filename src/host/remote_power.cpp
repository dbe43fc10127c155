/*
 * Handles phones' power and automatic-logon requests, which only administrators may make, and
 * reaches the operating system only through the PowerSystem calls held in `m_system`. A shutdown
 * or restart sends ok to the phone, waits out the plan's host-side delay in a wait that can be
 * dropped, then runs the platform command. A cancel drops that wait and runs the platform's cancel
 * tool if one exists. Every await goes through `m_tasks.guard`. Replies are typed results carrying
 * ok and, on failure, an error.
 */
#include "host/remote_power.h"

#include "host/auto_login.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "core/models.h"
#include "core/ordered_json.h"
#include "platform/words.h"

#include <QPointer>

#include <exception>

namespace {
const QString kHost = QStringLiteral("host");
const QString kPowerResult = QStringLiteral("user:power-result");
const QString kAutoLoginResult = QStringLiteral("user:auto-login-result");

// Every reply starts with type and ok, in that order; failure and changeResult append their fields
// after them.
OrderedJson result(const QString& type, bool ok) {
    OrderedJson reply;
    reply.add(QStringLiteral("type"), type).add(QStringLiteral("ok"), ok);
    return reply;
}

OrderedJson failure(const QString& type, const QString& error) {
    OrderedJson reply = result(type, false);
    reply.add(QStringLiteral("error"), error);
    return reply;
}

// "user:auto-login-result" of a change: ok, enabled, and error (null on success).
OrderedJson changeResult(bool ok, bool enabled, const QJsonValue& error) {
    OrderedJson reply = result(kAutoLoginResult, ok);
    reply.add(QStringLiteral("enabled"), enabled).add(QStringLiteral("error"), error);
    return reply;
}
} // namespace

// ---------------------------------------------------------------------------------------
// The real system

Platform::PowerPlan PowerSystem::powerPlan(Platform::PowerAction action, int delaySeconds) { return Platform::powerPlan(action, delaySeconds); }
std::optional<Platform::ToolCommand> PowerSystem::powerCancelCommand() { return Platform::powerCancelCommand(); }
QCoro::Task<Platform::ToolRun> PowerSystem::run(Platform::ToolCommand command, std::function<void()> onStarted) {
    return Platform::runTool(command.program, command.arguments, {}, std::move(onStarted));
}
QCoro::Task<bool> PowerSystem::isElevated() { return AutoLoginService::isElevated(); }
QCoro::Task<bool> PowerSystem::autoLoginEnabled() { return AutoLoginService::isEnabled(); }
QCoro::Task<std::optional<QString>> PowerSystem::autoLoginUnavailable() { return AutoLoginService::unavailable(); }
QCoro::Task<bool> PowerSystem::enableAutoLogin(QString password) { return AutoLoginService::enable(std::move(password)); }
QCoro::Task<bool> PowerSystem::disableAutoLogin() { return AutoLoginService::disable(); }

// ---------------------------------------------------------------------------------------

RemotePower::RemotePower(HostContext& context, QObject* parent)
    : QObject(parent), m_ctx(context), m_system(std::make_unique<PowerSystem>()) {}

// A wait still in progress is abandoned: its command never runs.
RemotePower::~RemotePower() = default;

void RemotePower::registerHandlers(MessageRouter& router) {
    // Both handlers check administrator rights themselves before they read the action.
    router.onTask(QStringLiteral("user:power"), [this](QString id, QJsonObject m) { return _handleRemotePower(std::move(id), std::move(m)); }, MessageRouter::LockPolicy::refusedByHandler);
    router.onTask(QStringLiteral("user:auto-login"),
                  [this](QString id, QJsonObject m) { return _handleRemoteAutoLogin(std::move(id), std::move(m)); }, MessageRouter::LockPolicy::refusedByHandler);
}

// ---------------------------------------------------------------------------------------
// Shutdown, restart, cancel

QCoro::Task<> RemotePower::_handleRemotePower(QString clientId, QJsonObject message) {
    // A non-administrator gets a failure whatever action was asked for.
    if (!m_ctx.isAdmin(clientId)) {
        m_ctx.outbox().send(clientId, failure(kPowerResult, QStringLiteral("仅管理员可执行电源控制")));
        co_return;
    }
    const QString action = Field::text(message, "action");
    if (action == QLatin1String("shutdown") || action == QLatin1String("reboot")) {
        // Only "shutdown" and "reboot" reach this line, so anything that is not reboot means
        // shutdown.
        auto off = _powerOff(clientId, action == QLatin1String("reboot") ? Platform::PowerAction::reboot : Platform::PowerAction::shutdown);
        co_await std::move(off);
    } else if (action == QLatin1String("cancel")) {
        auto cancel = _cancel(clientId);
        co_await std::move(cancel);
    } else {
        m_ctx.outbox().send(clientId, failure(kPowerResult, QStringLiteral("未知电源操作: ") + action));
    }
}

QCoro::Task<> RemotePower::_powerOff(QString clientId, Platform::PowerAction action) {
    const bool reboot = action == Platform::PowerAction::reboot;
    const Platform::PowerPlan plan = m_system->powerPlan(action, kDelaySeconds);
    bool accepted = false;
    // accept sends the ok reply at most once: `accepted` blocks repeat calls, and the QPointer
    // check skips the send once this area is gone. `accepted` is captured by reference and lives
    // in this coroutine's frame.
    const auto accept = [this, self = QPointer<RemotePower>(this), clientId, reboot, &accepted] {
        if (!self || accepted) return;
        accepted = true;
        OrderedJson reply = result(kPowerResult, true);
        reply.add(QStringLiteral("action"), reboot ? QStringLiteral("reboot") : QStringLiteral("shutdown"))
            .add(QStringLiteral("delaySeconds"), kDelaySeconds);
        m_ctx.outbox().send(clientId, reply);
        AppLog::i(kHost, QStringLiteral("远程%1已受理 (15s后执行)").arg(reboot ? QStringLiteral("重启") : QStringLiteral("关机")));
    };
    // With a host-side wait, ok is sent before the wait; without one, accept is only handed to the
    // run as its onStarted callback.
    if (plan.hostWaitMs > 0) {
        // The answer comes at once; the command only when its time is up and nobody called it off.
        accept();
        auto wait = m_tasks.guard(_waitDelay(plan.hostWaitMs));
        const bool due = co_await std::move(wait);
        // False means the wait was dropped, by a cancel or by a newer request, so nothing runs.
        if (!due) co_return;
    }
    auto running = m_tasks.guard(_run(plan.command, accept));
    const Platform::ToolRun run = co_await std::move(running);
    if (!run.ran()) {
        const QString error = run.startError.value_or(QString());
        AppLog::w(kHost, QStringLiteral("远程电源执行异常: ") + error);
        m_ctx.outbox().send(clientId, failure(kPowerResult, QStringLiteral("执行失败: ") + error));
        co_return;
    }
    // A nonzero exit code sends a failure even though ok went out earlier, so a phone can receive
    // both replies for one request.
    if (run.exitCode != 0) {
        // The first answer has already said "ok": this second one says it did not work.
        AppLog::w(kHost, QStringLiteral("远程电源执行异常退出: code=%1").arg(run.exitCode));
        m_ctx.outbox().send(clientId, failure(kPowerResult, QStringLiteral("执行失败（退出码 %1），可能权限不足").arg(run.exitCode)));
    }
}

QCoro::Task<> RemotePower::_cancel(QString clientId) {
    // The pending wait is dropped first, so a shutdown still counting down on the host never runs,
    // even when the platform has no cancel tool.
    _dropWait();
    // Without a cancel command the reply is still ok.
    if (const std::optional<Platform::ToolCommand> command = m_system->powerCancelCommand()) {
        // Its exit code does not matter: with nothing pending the tool just says so.
        auto running = m_tasks.guard(_run(*command));
        const Platform::ToolRun run = co_await std::move(running);
        if (!run.ran()) {
            const QString error = run.startError.value_or(QString());
            AppLog::w(kHost, QStringLiteral("远程电源取消失败: ") + error);
            m_ctx.outbox().send(clientId, failure(kPowerResult, QStringLiteral("取消失败: ") + error));
            co_return;
        }
    }
    OrderedJson reply = result(kPowerResult, true);
    reply.add(QStringLiteral("action"), QStringLiteral("cancel"));
    m_ctx.outbox().send(clientId, reply);
    AppLog::i(kHost, QStringLiteral("远程电源操作已取消"));
}

QCoro::Task<Platform::ToolRun> RemotePower::_run(Platform::ToolCommand command, std::function<void()> onStarted) {
    // m_commandsRunning counts the commands started through here that have not yet returned.
    ++m_commandsRunning;
    auto running = m_tasks.guard(m_system->run(std::move(command), std::move(onStarted)));
    const Platform::ToolRun run = co_await std::move(running);
    --m_commandsRunning;
    co_return run;
}

QCoro::Task<bool> RemotePower::_waitDelay(qint64 ms) {
    // A newer shutdown or restart replaces the one still waiting.
    _dropWait();
    // Each wait takes a ticket, and dropping a wait raises m_waitTicket. Example: wait A takes
    // ticket 1; a cancel raises the counter to 2; A wakes, sees 1 != 2 and returns false.
    const quint64 ticket = ++m_waitTicket;
    const Wakeup over = m_tasks.wakeup();
    m_waitOver = over;
    m_wait = m_ctx.clock().once(ms, this, [this, over] {
        // Resumed from an event of its own, not inside the timer's tick.
        QMetaObject::invokeMethod(this, [over] { over.fire(); }, Qt::QueuedConnection);
    });
    co_await over;
    // Only a living area fires (queued calls die with it), so `this` is valid here.
    if (ticket != m_waitTicket) co_return false;
    // Only a wait that ran out on time clears the timer and the wakeup; for a dropped wait,
    // _dropWait has already cleared them.
    m_wait.reset();
    m_waitOver.reset();
    co_return true;
}

void RemotePower::_dropWait() {
    // With nothing pending, the ticket stays unchanged.
    if (!m_wait && !m_waitOver) return;
    ++m_waitTicket;
    m_wait.reset();
    if (m_waitOver) {
        // The waiting request ends without running anything.
        const Wakeup over = *m_waitOver;
        m_waitOver.reset();
        // The old wakeup is fired through a queued call, so the abandoned coroutine resumes and
        // returns false instead of staying suspended.
        QMetaObject::invokeMethod(this, [over] { over.fire(); }, Qt::QueuedConnection);
    }
}

// ---------------------------------------------------------------------------------------
// Automatic logon

QCoro::Task<> RemotePower::_handleRemoteAutoLogin(QString clientId, QJsonObject message) {
    if (!m_ctx.isAdmin(clientId)) {
        m_ctx.outbox().send(clientId, failure(kAutoLoginResult, QStringLiteral("仅管理员可设置自动登录")));
        co_return;
    }
    const QString action = Field::text(message, "action");
    // Read only for "enable"; never logged.
    const QString password = action == QLatin1String("enable") ? Field::text(message, "password") : QString();
    // Exceptions derived from std::exception anywhere in the flow become a failure reply; any
    // other exception passes on.
    try {
        auto work = _autoLogin(clientId, action, password);
        co_await std::move(work);
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        AppLog::w(kHost, QStringLiteral("远程自动登录处理异常: ") + error);
        m_ctx.outbox().send(clientId, failure(kAutoLoginResult, QStringLiteral("执行异常: ") + error));
    }
}

QCoro::Task<> RemotePower::_autoLogin(QString clientId, QString action, QString password) {
    if (action == QLatin1String("status")) {
        // A status request needs no elevation: it reads enabled and then elevated, each awaited in
        // turn.
        auto enabledCheck = m_tasks.guard(m_system->autoLoginEnabled());
        const bool enabled = co_await std::move(enabledCheck);
        auto elevatedCheck = m_tasks.guard(m_system->isElevated());
        const bool elevated = co_await std::move(elevatedCheck);
        OrderedJson reply = result(kAutoLoginResult, true);
        reply.add(QStringLiteral("enabled"), enabled).add(QStringLiteral("elevated"), elevated);
        m_ctx.outbox().send(clientId, reply);
        co_return;
    }
    const bool enable = action == QLatin1String("enable");
    // Anything other than status, enable or disable is refused before the elevation check.
    if (!enable && action != QLatin1String("disable")) {
        m_ctx.outbox().send(clientId, failure(kAutoLoginResult, QStringLiteral("未知操作: ") + action));
        co_return;
    }
    // A remote request never brings up an elevation prompt nobody at the PC would answer.
    auto elevatedCheck = m_tasks.guard(m_system->isElevated());
    const bool elevated = co_await std::move(elevatedCheck);
    if (!elevated) {
        m_ctx.outbox().send(clientId, failure(kAutoLoginResult, Platform::words().remoteNotElevated));
        co_return;
    }
    // The sender's name appears only in the log; a client with no user logs an empty name.
    const HostUser* sender = m_ctx.userByClientId(clientId);
    const QString senderName = sender ? sender->name : QString();
    if (!enable) {
        auto change = m_tasks.guard(m_system->disableAutoLogin());
        const bool ok = co_await std::move(change);
        // Disabling always replies enabled=false, with a null error on success and the platform's
        // failure text otherwise.
        m_ctx.outbox().send(clientId, changeResult(ok, false, ok ? QJsonValue(QJsonValue::Null) : QJsonValue(Platform::words().remoteDisableFailed)));
        if (ok) AppLog::i(kHost, QStringLiteral("远程自动登录已关闭（发送者 %1）").arg(senderName));
        co_return;
    }
    // An empty password is refused after the elevation check and before availability is asked.
    if (password.isEmpty()) {
        m_ctx.outbox().send(clientId, failure(kAutoLoginResult, QStringLiteral("密码不能为空")));
        co_return;
    }
    auto availability = m_tasks.guard(m_system->autoLoginUnavailable());
    const std::optional<QString> unavailable = co_await std::move(availability);
    if (unavailable) {
        // The service's reason for unavailability becomes the error, with ok and enabled both
        // false.
        m_ctx.outbox().send(clientId, changeResult(false, false, *unavailable));
        co_return;
    }
    auto change = m_tasks.guard(m_system->enableAutoLogin(password));
    const bool ok = co_await std::move(change);
    // Here enabled mirrors ok: true only when the change succeeded.
    m_ctx.outbox().send(clientId, changeResult(ok, ok, ok ? QJsonValue(QJsonValue::Null) : QJsonValue(Platform::words().remoteEnableFailed)));
    if (ok) AppLog::i(kHost, QStringLiteral("远程自动登录已开启（发送者 %1）").arg(senderName));
}
