#pragma once

#include "host/host_context.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <optional>

#include <QCoroTask>

// What the lifecycle needs beyond the areas' common context: the connection itself, the
// service's session and TURN state, and the start-up work of other areas after a
// registration. The controller implements it.
class LifecycleHost {
public:
    virtual ~LifecycleHost() = default;
    // connect(serverUrl) of the controller: loads the state and registers again.
    virtual QCoro::Task<> reconnect() = 0;
    virtual QCoro::Task<> serviceDispose() = 0;
    virtual QCoro::Task<> serviceGoOffline() = 0;
    virtual QCoro::Task<> serviceCloseAllSessions() = 0;
    virtual void serviceAckReset() = 0;
    virtual bool anySessionOpen() const = 0;
    // The TURN offer of the latest join, if any, else the server's TURN credentials.
    virtual std::optional<QJsonObject> serviceTurn() const = 0;
    virtual QCoro::Task<std::optional<QJsonObject>> fetchTurnConfig() = 0;
    // The connection self-test with this TURN configuration.
    virtual QCoro::Task<> runSelfTest(std::optional<QJsonObject> turn) = 0;
    // Forgets every running upload and download (their phones are gone).
    virtual void clearTransfersInFlight() = 0;
    virtual void syncShares() = 0;
    virtual void initWallLibrary() = 0;
    virtual bool canCheckUpdate() const = 0;
    virtual void checkUpdate() = 0;
};

// The host's connection state towards the server and its phones: registration (with the
// server's reset flag), the online switch, maintenance with its 30-second reconnect, a
// refused version, errors and kicks, and the server-ordered reset that wipes the identity.
class HostLifecycle : public QObject {
    Q_OBJECT
public:
    HostLifecycle(HostContext& context, LifecycleHost& host, QObject* parent = nullptr);
    ~HostLifecycle() override;

    static constexpr qint64 kMaintenanceRetryMs = 30'000;

    QCoro::Task<> setOnline(bool online);
    // Whether the next start connects by itself: on after every registration, off when the user
    // takes the host offline ("断开", the offline switch) or the server resets it.
    void rememberOnline(bool online);

    // ---- Service callbacks ----
    void onRegistered(const QString& pairCode, bool reset);
    void onResetRequested();
    void onMaintenance(const QString& message);
    void onMaintenanceNotify(bool enabled, const QString& message);
    void onVersionBlocked(const QString& minVersion);
    void onError(const QString& message);
    void onKicked(const QString& reason);
    void onConnectionChanged(const QString& clientId, bool connected);
    void onPeerDisconnected(const QString& clientId, const QString& deviceId);
    void onPairCodeChanged(const QString& pairCode);

    // ---- Internal steps ----
    void _enterMaintenance(const QString& message);
    void _startMaintenanceRetry();
    void _stopMaintenanceRetry();
    void _clearIdentityMemory();
    QCoro::Task<> _deleteIdentityFiles();

private:
    QCoro::Task<> _maintenanceAttempt();
    QCoro::Task<> _afterReset();
    QCoro::Task<> _selfTestAfterRegistration();
    void _onMaintenanceTick();
    bool _online() const;
    HostModel& m() { return m_ctx.model(); }
    const HostModel& m() const { return m_ctx.model(); }

    HostContext& m_ctx;
    LifecycleHost& m_host;
    // What the file says as far as this run knows; unknown until first written.
    std::optional<bool> m_rememberedOnline;
};
