#pragma once

#include "core/models.h"
#include "net/host_service.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

class Clock;
class ClockTimer;

// The one central object of the host: owns the host state and the service, and is the
// single entry point of the data-channel protocol. Areas (users, files, media, ...) are
// classes of their own; the controller keeps their shared state and routes messages.
class HostController : public QObject {
    Q_OBJECT
public:
    using ServiceFactory = std::function<std::unique_ptr<HostService>(Clock&)>;

    explicit HostController(Clock& clock, ServiceFactory serviceFactory = {}, QObject* parent = nullptr);
    ~HostController() override;

    // ---- State (read by the pages) ----
    HostService& service() { return *m_service; }
    HostState state = HostState::idle;
    QString pairCode;
    std::optional<QString> failureReason;
    std::optional<QString> maintenanceMessage;
    std::unique_ptr<ClockTimer> maintenanceRetryTimer;
    bool maintenanceRetrying = false;
    QString serverUrl = QStringLiteral("http://127.0.0.1:3000");
    bool returnToStart = false;

    // Visible scope and the local directory panel.
    bool allDisks = true;
    std::optional<QString> sharedDir;
    QString localPath;
    QJsonArray localFiles;
    bool _knownFoldersLogged = false;

    // Users, administrator, codes. `users` keeps insertion order.
    std::vector<HostUser> users;
    std::optional<QString> adminDeviceId;
    std::optional<QString> adminPhone;
    QMap<QString, qint64> removedDevices;
    std::optional<QJsonObject> pendingAdminRequest;
    QSet<QString> transferCodes;
    std::optional<QString> bootAdminCode;
    QSet<QString> grantedDevices;

    // Transfers in flight.
    QSet<QString> activeDownloads;
    QHash<QString, qint64> seekOffsets;
    qint64 progressLogAt = 0;
    QHash<QString, int> thumbRequestsInFlight;
    bool transfersLoaded = false;

    // ---- Lifecycle ----
    QCoro::Task<> connect(QString baseUrl);
    QCoro::Task<> disconnect();

    // ---- Settings of this PC ----
    QString deviceName() const;
    QCoro::Task<> setDeviceName(QString name);
    QString closeAction() const;
    QCoro::Task<> setCloseAction(QString action);

    // ---- Protocol entry points ----
    void _onRawData(const QString& clientId, const QVariant& data);
    void _sendTo(const QString& clientId, const QJsonObject& message);
    void _handleClientDiag(const QString& clientId, const QJsonObject& message);
    void _dropPeer(const QString& clientId);

    // ---- Status ----
    int onlineCount() const;
    bool hasAdmin() const { return adminDeviceId && !adminDeviceId->isEmpty(); }
    QString connTypeLabel() const;
    QString connTypeRaw() const;
    HostUser* userByClientId(const QString& clientId);

    // Tells every page to redraw.
    void notify() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

protected:
    // Dispatch of one control message; exactly one branch runs, chosen by its type.
    virtual void _onControl(const QString& clientId, const ControlMessage& message);
    // The upload data path for binary messages that are not control messages.
    virtual void _onBinary(const QString& clientId, const QByteArray& bytes);

private:
    void _installServiceCallbacks();
    void _checkRecvTimeouts();
    void _clearAllRecvStates();
    void _cleanupBrokenTransfers(const QString& clientId);
    void _handleDownloadSeek(const QString& clientId, const QJsonObject& message);
    void _handleRecvError(const QString& clientId, const QJsonObject& message);
    void _handleRecvStats(const QString& clientId, const QJsonObject& message);

    // Persisted state, loaded in this order by connect.
    QCoro::Task<> _loadAdminState();
    QCoro::Task<> _loadActCodes();
    QCoro::Task<> _loadUsersAndRemovedDevices();
    QCoro::Task<> _loadShares();
    QCoro::Task<> _loadTransfers();

    void _onRegistered(const QString& pairCode, bool reset);
    void _onClientJoined(const QJsonObject& join);
    void _onError(const QString& message);
    void _onKicked(const QString& reason);
    void _onConnectionChanged(const QString& clientId, bool connected);
    void _onPeerDisconnected(const QString& clientId, const QString& deviceId);
    void _enterMaintenance(const QString& message);

    Clock& m_clock;
    std::unique_ptr<HostService> m_service;
    std::unique_ptr<ClockTimer> m_recvWatchdog;
};
