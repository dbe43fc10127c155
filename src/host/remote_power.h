#pragma once

#include "host/host_context.h"
#include "core/message_router.h"
#include "core/task_scope.h"
#include "platform/system_control.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

class ClockTimer;

// What remote power and automatic logon ask of the system. The default is the real one (the
// platform's commands, AutoLoginService); tests put in their own, usually a real one with one
// answer changed.
class PowerSystem {
public:
    virtual ~PowerSystem() = default;
    virtual Platform::PowerPlan powerPlan(Platform::PowerAction action, int delaySeconds);
    virtual std::optional<Platform::ToolCommand> powerCancelCommand();
    virtual QCoro::Task<Platform::ToolRun> run(Platform::ToolCommand command, std::function<void()> onStarted = {});
    virtual QCoro::Task<bool> isElevated();
    virtual QCoro::Task<bool> autoLoginEnabled();
    virtual QCoro::Task<std::optional<QString>> autoLoginUnavailable();
    virtual QCoro::Task<bool> enableAutoLogin(QString password);
    virtual QCoro::Task<bool> disableAutoLogin();
};

// The administrator phone's remote control of the PC: shutting it down or restarting it after
// 15 seconds (which the same phone can call off), and switching automatic logon. Where the
// system acts at once (systemd), the host keeps the 15 seconds itself on its clock.
class RemotePower : public QObject {
    Q_OBJECT
public:
    static constexpr int kDelaySeconds = 15;

    explicit RemotePower(HostContext& context, QObject* parent = nullptr);
    ~RemotePower() override;

    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);
    void setSystem(std::unique_ptr<PowerSystem> system) { m_system = std::move(system); }
    // A shutdown or restart whose delay the host is still waiting out.
    bool pending() const { return m_wait != nullptr; }
    // A power or cancel command started and not yet ended.
    bool commandRunning() const { return m_commandsRunning > 0; }

    QCoro::Task<> _handleRemotePower(QString clientId, QJsonObject message);
    QCoro::Task<> _handleRemoteAutoLogin(QString clientId, QJsonObject message);

private:
    QCoro::Task<> _powerOff(QString clientId, Platform::PowerAction action);
    QCoro::Task<> _cancel(QString clientId);
    QCoro::Task<> _autoLogin(QString clientId, QString action, QString password);
    // The system's run of a power or cancel command, counted while it runs.
    QCoro::Task<Platform::ToolRun> _run(Platform::ToolCommand command, std::function<void()> onStarted = {});
    // Starts waiting out the delay; false when the wait ended for another reason (a cancel, a
    // newer request) than its time being up.
    QCoro::Task<bool> _waitDelay(qint64 ms);
    // Ends the wait in progress, if any: its command never runs.
    void _dropWait();

    HostContext& m_ctx;
    std::unique_ptr<PowerSystem> m_system;
    std::unique_ptr<ClockTimer> m_wait;
    std::optional<Wakeup> m_waitOver;
    quint64 m_waitTicket = 0;
    int m_commandsRunning = 0;
    TaskScope m_tasks;  // last
};
