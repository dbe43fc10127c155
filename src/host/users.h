#pragma once

#include "core/message_router.h"

#include "host/host_context.h"
#include "host/peer_limits.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

class ClockTimer;

// Users and the administrator: who a joining phone is (admission), who administers the
// host and how that role changes hands, removed devices, connection passwords, and the
// user-management messages. State lives in the host model; files are users.json,
// admin.json and removed-devices.json.
class HostUsers : public QObject {
    Q_OBJECT
public:
    explicit HostUsers(HostContext& context, QObject* parent = nullptr);
    ~HostUsers() override;

    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);

    // ---- Admission ----
    // Creates or refreshes the phone's user and applies its code; false = refuse the phone.
    bool _ensureUser(const std::optional<QString>& code, const QString& clientId, const QString& deviceId,
                     const QString& name, const std::optional<QString>& shareToken);

    // Room in the users file for a device about to join: true when it has a record already or
    // there is room, or when the oldest record holding nothing of value was removed to make it.
    // Valuable: the administrator, a phone online or asking to be the administrator, one with a
    // password, a remark or shares given by the administrator. Share-link users count as plain:
    // their link binds them again when they come back.
    bool _makeRoomForDevice(const QString& deviceId);
    void _setMaxUsers(int max) { m_maxUsers = max; }

    // ---- The administrator ----
    void approveAdmin(const QString& deviceId);
    void rejectAdmin(const QString& deviceId);
    void cancelTransfer(const QString& code);

    // ---- Users ----
    void kickUser(const QString& deviceId);
    void removeUser(const QString& deviceId);
    void _addRemovedDevice(const QString& deviceId);

    // ---- Connection passwords ----
    // "{8 random digits}:{sha-256 hex of salt:password}".
    static QString hashPassword(const QString& password);
    static bool passwordMatches(const QString& stored, const QString& password);
    bool verifyUserPassword(const QString& deviceId, const QString& password);
    // A session whose user has a connection password and has not proved it in this session.
    bool sessionLocked(const QString& clientId) const;
    // Wrong attempts that stop further checks for a device, the window they count in, and the pause.
    static constexpr int kMaxWrongVerifies = 5;
    static constexpr qint64 kWrongVerifyWindowMs = 600'000;
    static constexpr qint64 kVerifyPauseMs = 600'000;
    // What a non-administrator is told in place of the administrator's device id, which a
    // join could otherwise name to pass for the administrator.
    static inline const QString kAdminIdStandIn = QStringLiteral("admin");

    // ---- Files ----
    QCoro::Task<> _loadAdminState();
    QCoro::Task<> _loadUsers();
    QCoro::Task<> _loadRemovedDevices();
    void _saveUsers();
    void _saveAdminState();
    void _saveRemovedDevices();

    static constexpr qint64 kDeniedKickDelayMs = 500;

private:
    // ---- Protocol ----
    void _handleUserList(const QString& clientId);
    void _handleUserKick(const QString& clientId, const QJsonObject& message);
    void _handleUserRemove(const QString& clientId, const QJsonObject& message);
    void _handleClaimAdmin(const QString& clientId);
    void _handleAuthVerify(const QString& clientId, const QJsonObject& message);
    void _handleAuthChangePwd(const QString& clientId, const QJsonObject& message);

    void _grantAdmin(const QString& deviceId);
    void _pushUserList(const QString& clientId);
    void _denyVerify(const QString& clientId, const HostUser& user);
    void _removePrevAdmin(const QString& deviceId);
    void _pushUserListToOnline();
    OrderedJson _userListReply(const QString& clientId, bool withAdminKey);
    HostModel& m() { return m_ctx.model(); }

    HostContext& m_ctx;
    std::vector<std::unique_ptr<ClockTimer>> m_delayedKicks;
    int m_maxUsers = PeerLimits::kMaxUsers;
};
