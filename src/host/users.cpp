/*
 * Manages the host's user records and its single administrator: admitting phones by activation
 * code or share token, granting and handing over the administrator role, kicking and removing
 * devices, sending user lists and checking per-device connection passwords. All state lives in the
 * HostModel reached through m(); each change notifies the context and writes the affected file
 * through the file queue, whose callbacks only log. The load methods rebuild the model from
 * admin.json, the users file and the removed-devices list; _loadUsers filters by grantedDevices
 * and adminDeviceId, so _loadAdminState must run before it.
 */
#include "host/users.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "core/secure_random.h"
#include "host/data_file.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

namespace {
const QString kHost = QStringLiteral("host");

// Lowercase hex of the SHA-256 of the text's UTF-8 bytes, always 64 characters.
QString sha256Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Takes the same time whatever the content: a wrong guess learns nothing from how long
// the comparison ran. Only the length (always 64 for a digest) can end it early.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The pending administrator request; claim marks a request whose rejection sends the phone a
// failed claim-result.
QJsonObject pendingRequest(const HostUser& user, bool claim) {
    return QJsonObject{{QStringLiteral("deviceId"), user.deviceId}, {QStringLiteral("name"), user.name},
                       {QStringLiteral("claim"), claim}};
}
} // namespace

HostUsers::HostUsers(HostContext& context, QObject* parent) : QObject(parent), m_ctx(context) {}
HostUsers::~HostUsers() = default;

// ---------------------------------------------------------------------------------------
// Admission

bool HostUsers::_makeRoomForDevice(const QString& deviceId) {
    auto& users = m().users;
    // There is room below the cap, or when the device already has a record and needs no new one.
    if (static_cast<int>(users.size()) < m_maxUsers || m().userOfDevice(deviceId)) return true;
    const QString pendingDevice = m().pendingAdminRequest ? Json::text(*m().pendingAdminRequest, "deviceId") : QString();
    // Only idle records may be evicted: not the administrator, offline, no password, no remark, no
    // shares unless share-only, and not the device of the pending administrator request.
    auto plain = [&](const HostUser& u) {
        return !u.isAdmin && !u.online() && u.passwordHash.isEmpty() && u.remark.isEmpty() && (u.shares.empty() || u.shareOnly) &&
               u.deviceId != pendingDevice;
    };
    // Picks the idle record with the smallest joinedAt; when none is idle the new device is
    // refused.
    auto oldest = users.end();
    for (auto it = users.begin(); it != users.end(); ++it)
        if (plain(*it) && (oldest == users.end() || it->joinedAt < oldest->joinedAt)) oldest = it;
    if (oldest == users.end()) {
        AppLog::w(kHost, QStringLiteral("用户记录已达上限(%1)，拒绝新设备加入: %2").arg(m_maxUsers).arg(deviceId));
        return false;
    }
    AppLog::i(kHost, QStringLiteral("用户记录已达上限(%1)，移除最早的闲置记录: %2 (%3)").arg(m_maxUsers).arg(oldest->name, oldest->deviceId));
    users.erase(oldest);
    m_ctx.notify(HostChange::users);
    _saveUsers();
    return true;
}

bool HostUsers::_ensureUser(const std::optional<QString>& code, const QString& clientId, const QString& deviceId,
                            const QString& name, const std::optional<QString>& shareToken) {
    const bool hasShare = shareToken && !shareToken->isEmpty();
    // A code counts only while it can still be used: a spent or expired code is no code,
    // except one the server reported used moments ago, which may be this very join's.
    std::optional<ActCodeEntry> entry;
    if (code && !code->isEmpty()) {
        // The entry is copied out of the model before the code below changes it.
        if (const ActCodeEntry* e = m().admissibleCode(*code, m_ctx.clock().nowMs())) entry = *e;
        // The late join the grace was kept for has come: no second phone gets it.
        m().codeUsedReportedAt.remove(*code);
    }
    // A share token turns an administrator code into a plain join.
    const bool adminCode = entry && entry->type == QLatin1String("admin") && !hasShare;

    HostUser* user = m().userOfDevice(deviceId);
    if (!user) {
        // A device without a user record: a removed device needs a newer code, a share token
        // must be valid for it; then it gets a record.
        if (!hasShare && m().removedDevices.contains(deviceId)) {
            // Rejoining after removal needs a code created after the removal: removed at 1000 ms,
            // a code created at 1000 is refused and one created at 1001 is accepted. A join with a
            // share token skips this and must pass the share check instead.
            if (!entry || m().removedDevices.value(deviceId) >= entry->createdAt) {
                AppLog::w(kHost, QStringLiteral("拒绝已移除设备加入: %1 (%2)，需新激活码").arg(name, deviceId));
                return false;
            }
            m().removedDevices.remove(deviceId);
            _saveRemovedDevices();
            AppLog::i(kHost, QStringLiteral("已移除设备凭新激活码重新加入: %1 (%2)").arg(name, deviceId));
        }
        const SharePtr share = hasShare ? m().shareOf(*shareToken) : nullptr;
        if (hasShare && (!share || !share->_canBind(deviceId))) {
            AppLog::w(kHost, QStringLiteral("拒绝无效共享码加入: %1 (%2)").arg(name, deviceId));
            return false;
        }
        HostUser fresh;
        fresh.clientId = clientId;
        fresh.deviceId = deviceId;
        fresh.name = name;
        // A record created through a share is share-only.
        fresh.shareOnly = hasShare;
        fresh.joinedAt = m_ctx.clock().nowMs();
        if (share && !fresh.holdsShare(share->token)) {
            fresh.shares.push_back(share);
            AppLog::i(kHost, QStringLiteral("共享码用户绑定共享: ") + share->name());
        }
        m().users.push_back(std::move(fresh));
        m_ctx.notify(HostChange::users);
        _saveUsers();
    } else {
        // A known device: its name and connection are refreshed, a valid share token binds.
        user->name = name;
        // The known device's new connection replaces its old clientId.
        user->clientId = clientId;
        if (hasShare) {
            const SharePtr share = m().shareOf(*shareToken);
            if (share && share->_canBind(deviceId) && !user->holdsShare(share->token)) {
                user->shares.push_back(share);
                AppLog::i(kHost, QStringLiteral("老用户共享码绑定共享: ") + share->name());
            }
        }
        // Saved even when only the name and clientId changed.
        _saveUsers();
    }

    // Without an administrator code the phone is an ordinary user.
    if (!adminCode) return true;

    // An administrator code: granted, turned into a claim, or a transfer waiting for the PC.
    const bool isTransfer = m().transferCodes.contains(entry->code);
    const bool pending = m().pendingAdminRequest.has_value();
    HostUser* me = m().userOfDevice(deviceId);
    // A plain administrator code: with no administrator and no pending request the phone becomes
    // administrator at once; with a pending request, or on a device granted before, it stays an
    // ordinary user; otherwise it becomes a claim the PC must confirm.
    if (!isTransfer) {
        if (!m().hasAdmin() && !pending) {
            // An administrator record can't stay share-only; _loadUsers clears the flag on such
            // records.
            me->shareOnly = false;
            _grantAdmin(deviceId);
            AppLog::i(kHost, QStringLiteral("管理员码激活，自动授权: %1 (%2)").arg(name, deviceId));
        } else if (pending || m().grantedDevices.contains(deviceId)) {
            AppLog::w(kHost, QStringLiteral("已有管理员或存在待确认申请，管理员码按普通用户处理: ") + name);
        } else {
            m().pendingAdminRequest = pendingRequest(*me, true);
            m_ctx.notify(HostChange::users);
            AppLog::i(kHost, QStringLiteral("已有管理员，管理员码激活转更换申请: %1 (%2)").arg(name, deviceId));
        }
    } else if (me->isAdmin) {
        AppLog::i(kHost, QStringLiteral("更换码扫描设备当前已是管理员，忽略: %1 (%2)").arg(name, deviceId));
    } else if (pending) {
        AppLog::w(kHost, QStringLiteral("已有待确认申请，更换码按普通用户处理: %1 (%2)").arg(name, deviceId));
    } else {
        // A transfer request is manual and carries its code, so rejecting it kicks the phone and
        // revokes that code; claim is true only when an administrator already exists.
        QJsonObject request = pendingRequest(*me, m().hasAdmin());
        request.insert(QStringLiteral("manual"), true);
        request.insert(QStringLiteral("code"), entry->code);
        m().pendingAdminRequest = request;
        m_ctx.notify(HostChange::users);
        AppLog::i(kHost, QStringLiteral("更换码待电脑端确认: %1 (%2)").arg(name, deviceId));
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The administrator

void HostUsers::_grantAdmin(const QString& deviceId) {
    // An unknown device does nothing.
    if (!m().userOfDevice(deviceId)) return;
    const std::optional<QString> previous = m().adminDeviceId;
    // Exactly one record ends up flagged: every other record's flag is cleared.
    for (HostUser& u : m().users) u.isAdmin = u.deviceId == deviceId;
    // Any boot administrator code is dropped and boot codes cleaned up once an administrator
    // exists.
    m().bootAdminCode.reset();
    if (!m().grantedDevices.contains(deviceId)) m().grantedDevices.append(deviceId);
    m().adminDeviceId = deviceId;
    _saveAdminState();
    _saveUsers();
    m_ctx.cleanupBootCodes();
    // The loop walks a copy, so the set can be changed or cleared while codes are revoked.
    const QSet<QString> transfers = m().transferCodes;
    for (const QString& code : transfers) m_ctx.revokeActCode(code);
    m().transferCodes.clear();
    // A previous administrator on another device is removed entirely, not merely demoted.
    if (previous && !previous->isEmpty() && *previous != deviceId) _removePrevAdmin(*previous);
    _pushUserListToOnline();
    m_ctx.notify(HostChange::users | HostChange::codes);
}

void HostUsers::_removePrevAdmin(const QString& deviceId) {
    // With a record, removeUser kicks the device and records its removal time; its admin flag was
    // already cleared by _grantAdmin, so removeUser keeps admin.json. Without a record only the
    // removal time is recorded.
    m().grantedDevices.removeAll(deviceId);
    _saveAdminState();
    if (m().userOfDevice(deviceId)) removeUser(deviceId);
    else _addRemovedDevice(deviceId);
    AppLog::i(kHost, QStringLiteral("原管理员已自动删除并断开: ") + deviceId);
}

void HostUsers::approveAdmin(const QString& deviceId) {
    HostUser* user = m().userOfDevice(deviceId);
    // An unknown device leaves the pending request in place.
    if (!user) return;
    const QString name = user->name;
    m().pendingAdminRequest.reset();
    _grantAdmin(deviceId);
    AppLog::i(kHost, QStringLiteral("管理员确认: %1 (%2)").arg(name, deviceId));
}

void HostUsers::rejectAdmin(const QString& deviceId) {
    // The flags are read before the request is cleared; with no request all are false and only a
    // change is announced.
    const QJsonObject request = m().pendingAdminRequest.value_or(QJsonObject());
    const bool claim = request.value(QLatin1String("claim")) == QJsonValue(true);
    const bool manual = request.value(QLatin1String("manual")) == QJsonValue(true);
    const std::optional<QString> code = Json::stringOrNone(request.value(QLatin1String("code")));
    m().pendingAdminRequest.reset();

    HostUser* user = m().userOfDevice(deviceId);
    // A rejected transfer kicks the phone, drops its record if it is neither administrator nor
    // holds shares, and revokes the transfer code.
    if (manual) {
        QString label = deviceId;
        if (user) {
            label = user->name;
            if (user->online()) m_ctx.kickClient(user->clientId, true);
            if (!user->isAdmin && user->shares.empty()) {
                std::erase_if(m().users, [&](const HostUser& u) { return u.deviceId == deviceId; });
                _saveUsers();
            }
        }
        if (code) m_ctx.revokeTransferCode(*code);
        AppLog::i(kHost, QStringLiteral("更换申请已拒绝: ") + label);
    } else if (claim) {
        if (!user) return;
        if (user->online())
            m_ctx.outbox().send(user->clientId, {{QStringLiteral("type"), QStringLiteral("user:claim-result")},
                                          {QStringLiteral("ok"), false},
                                          {QStringLiteral("error"), QStringLiteral("管理员申请已被电脑端拒绝")}});
    }
    m_ctx.notify(HostChange::users);
}

void HostUsers::cancelTransfer(const QString& code) {
    const auto& request = m().pendingAdminRequest;
    // A transfer whose request is pending is rejected as a whole; otherwise only the code is
    // revoked.
    if (request && request->value(QLatin1String("code")) == QJsonValue(code)) {
        rejectAdmin(Json::stringOr(request->value(QLatin1String("deviceId"))));
        return;
    }
    m_ctx.revokeTransferCode(code);
}

// ---------------------------------------------------------------------------------------
// Users

void HostUsers::kickUser(const QString& deviceId) {
    HostUser* user = m().userOfDevice(deviceId);
    // The administrator can't be kicked this way, and an offline user has nothing to kick.
    if (!user || user->isAdmin) return;
    if (!user->online()) return;
    m_ctx.kickClient(user->clientId, false);
    user->clientId.clear();
    m_ctx.notify(HostChange::users);
}

void HostUsers::removeUser(const QString& deviceId) {
    HostUser* user = m().userOfDevice(deviceId);
    if (!user) return;
    const bool wasAdmin = user->isAdmin;
    if (user->online()) m_ctx.kickClient(user->clientId, true);
    // The share list is copied because the record is erased below.
    const std::vector<SharePtr> ownShares = user->shares;
    _addRemovedDevice(deviceId);
    // Only the host's table loses these shares; other users' lists stay as they are.
    for (const SharePtr& s : ownShares)
        std::erase_if(m().shares, [&](const SharePtr& candidate) { return s && candidate->token == s->token; });
    std::erase_if(m().users, [&](const HostUser& u) { return u.deviceId == deviceId; });

    // Removing the administrator returns the host to having none: granted devices are forgotten
    // and admin.json is deleted in the background.
    if (wasAdmin) {
        m().adminDeviceId.reset();
        m().grantedDevices.clear();
        auto removal = [](FileQueue& files) -> QCoro::Task<> {
            auto task = files.remove(FileTable::adminFile());
            const FileQueue::RemoveResult result = co_await std::move(task);
            if (result.error) AppLog::w(kHost, QStringLiteral("删除 admin.json 失败"), *result.error);
            else AppLog::i(kHost, QStringLiteral("admin.json 已删除"));
        };
        // detach runs the deletion without waiting; its outcome is only logged.
        detach(removal(m_ctx.fileQueue()));
        AppLog::i(kHost, QStringLiteral("管理员已删除，回到无管理员状态"));
        _pushUserListToOnline();
    }
    m_ctx.notify(HostChange::users | HostChange::codes);
    _saveUsers();
    // The shares that left the table are saved and synced through the context.
    m_ctx.persistShares();
}

void HostUsers::_addRemovedDevice(const QString& deviceId) {
    // Empty ids are never recorded; a device removed twice keeps the later time.
    if (deviceId.isEmpty()) return;
    m().removedDevices.insert(deviceId, m_ctx.clock().nowMs());
    _saveRemovedDevices();
    AppLog::i(kHost, QStringLiteral("已移除设备记录: %1（需新激活码或有效共享码再次加入）").arg(deviceId));
}

// ---------------------------------------------------------------------------------------
// User lists

OrderedJson HostUsers::_userListReply(const QString& clientId, bool withAdminKey) {
    const HostUser* me = m().userOfClient(clientId);
    // A locked session sees its own record only, like any non-administrator.
    const bool admin = me && me->isAdmin && !sessionLocked(clientId);
    QList<OrderedJson> users;
    if (admin) {
        for (const HostUser& u : m().users) users << u.toJson();
    } else if (me) {
        // A guest learns its shares by name, never where they lie on the PC.
        users << me->toJson(true);
    }
    OrderedJson reply;
    reply.add(QStringLiteral("type"), QStringLiteral("user:list-result"))
        .add(QStringLiteral("ok"), true)
        .add(QStringLiteral("users"), users)
        .add(QStringLiteral("myDeviceId"), me ? me->deviceId : QString())
        .add(QStringLiteral("isAdmin"), admin);
    if (withAdminKey)
        reply.add(QStringLiteral("adminDeviceId"),
                  admin || !m().hasAdmin() ? QJsonValue(QJsonValue::Null) : QJsonValue(kAdminIdStandIn));
    // Only an unlocked administrator also gets the full share table.
    if (admin) {
        QList<OrderedJson> shares;
        for (const SharePtr& s : m().shares) shares << s->toJson();
        reply.add(QStringLiteral("shares"), shares);
    }
    return reply;
}

void HostUsers::_handleUserList(const QString& clientId) { m_ctx.outbox().send(clientId, _userListReply(clientId, true)); }

void HostUsers::_pushUserList(const QString& clientId) {
    // Clients without a record get nothing; pushed lists leave out the adminDeviceId key.
    if (!m().userOfClient(clientId)) return;
    m_ctx.outbox().send(clientId, _userListReply(clientId, false));
}

void HostUsers::_pushUserListToOnline() {
    // Ids are gathered first; each online user then gets the list its own rights allow.
    QStringList online;
    for (const HostUser& u : m().users)
        if (u.online()) online << u.clientId;
    for (const QString& clientId : online) _pushUserList(clientId);
}

void HostUsers::_handleUserKick(const QString& clientId, const QJsonObject& message) {
    // A non-administrator sender gets no reply at all.
    if (!m_ctx.isAdmin(clientId)) return;
    kickUser(Field::text(message, "deviceId"));
    // Answers ok even when kickUser did nothing.
    m_ctx.outbox().send(clientId, {{QStringLiteral("type"), QStringLiteral("user:kick-result")}, {QStringLiteral("ok"), true}});
}

void HostUsers::_handleUserRemove(const QString& clientId, const QJsonObject& message) {
    if (!m_ctx.isAdmin(clientId)) return;
    removeUser(Field::text(message, "deviceId"));
    m_ctx.outbox().send(clientId, {{QStringLiteral("type"), QStringLiteral("user:remove-result")}, {QStringLiteral("ok"), true}});
}

void HostUsers::_handleClaimAdmin(const QString& clientId) {
    auto reply = [&](bool ok, const QString& error) {
        QJsonObject r{{QStringLiteral("type"), QStringLiteral("user:claim-result")}, {QStringLiteral("ok"), ok}};
        if (!ok) r.insert(QStringLiteral("error"), error);
        m_ctx.outbox().send(clientId, r);
    };
    HostUser* user = m().userOfClient(clientId);
    // Clients without a record and share-only users can't claim.
    if (!user || user->shareOnly) return reply(false, QStringLiteral("仅正式用户可申请成为管理员"));
    // An administrator's claim succeeds at once.
    if (user->isAdmin) return reply(true, {});
    // Only one request may wait at a time.
    if (m().pendingAdminRequest) return reply(false, QStringLiteral("已有待确认的申请，请稍后再试"));
    m().pendingAdminRequest = pendingRequest(*user, true);
    AppLog::i(kHost, QStringLiteral("管理员更换申请待确认: %1 (%2)").arg(user->name, user->deviceId));
    m_ctx.notify(HostChange::users);
    // No answer now: the phone learns the outcome from the pushed user list or a rejection.
}

// ---------------------------------------------------------------------------------------
// Connection passwords

QString HostUsers::hashPassword(const QString& password) {
    // Stored as an eight-digit random salt, a colon, then the 64-character hex SHA-256 of salt,
    // colon and password.
    const QString salt = SecureRandom::digits(8);
    return salt + QLatin1Char(':') + sha256Hex(salt + QLatin1Char(':') + password);
}

bool HostUsers::passwordMatches(const QString& stored, const QString& password) {
    // Stored text that doesn't split into exactly two parts never matches; the salt is digits, so
    // it holds no colon.
    const QStringList parts = stored.split(QLatin1Char(':'));
    if (parts.size() != 2) return false;
    return constantTimeEquals(sha256Hex(parts[0] + QLatin1Char(':') + password).toLatin1(), parts[1].toUtf8());
}

bool HostUsers::verifyUserPassword(const QString& deviceId, const QString& password) {
    const HostUser* user = m().userOfDevice(deviceId);
    // A device without a record or without a password accepts any password, even an empty one.
    if (!user || user->passwordHash.isEmpty()) return true;
    return passwordMatches(user->passwordHash, password);
}

bool HostUsers::sessionLocked(const QString& clientId) const {
    const HostUser* user = const_cast<HostModel&>(m_ctx.model()).userOfClient(clientId);
    // A session is locked while its user has a password and this clientId has not verified; a user
    // without a password is never locked.
    return user && !user->passwordHash.isEmpty() && !m_ctx.model().verifiedClients.contains(clientId);
}

void HostUsers::_handleAuthVerify(const QString& clientId, const QJsonObject& message) {
    HostUser* user = m().userOfClient(clientId);
    if (!user) return;
    const QString deviceId = user->deviceId;
    const qint64 now = m_ctx.clock().nowMs();
    // Guessing is slowed down per device: after too many wrong answers nothing is checked for a while.
    if (m().verifyBlockedUntil.value(deviceId, 0) > now) {
        AppLog::w(kHost, QStringLiteral("连接密码错误次数过多，暂停校验: %1 (%2)").arg(user->name, deviceId));
        _denyVerify(clientId, *user);
        return;
    }
    const QString password = Field::text(message, "password");
    // Success forgets the device's failures, unlocks this connection and clears the reset mark.
    if (verifyUserPassword(deviceId, password)) {
        m().failedVerifies.remove(deviceId);
        m().verifiedClients.insert(clientId);
        user->pendingReset = false;
        _saveUsers();
        m_ctx.outbox().send(clientId, {{QStringLiteral("type"), QStringLiteral("auth:ok")}});
        return;
    }
    AppLog::w(kHost, QStringLiteral("连接密码校验失败: %1 (%2)").arg(user->name, deviceId));
    QList<qint64>& wrong = m().failedVerifies[deviceId];
    // Only failures within kWrongVerifyWindowMs count: older ones are dropped before the new one
    // is added, and reaching kMaxWrongVerifies starts a pause of kVerifyPauseMs and resets the
    // count.
    wrong.removeIf([&](qint64 at) { return now - at > kWrongVerifyWindowMs; });
    wrong.append(now);
    if (wrong.size() >= kMaxWrongVerifies) {
        wrong.clear();
        m().verifyBlockedUntil.insert(deviceId, now + kVerifyPauseMs);
    }
    // Every wrong answer also ends the connection after a delay.
    _denyVerify(clientId, *user);
}

void HostUsers::_denyVerify(const QString& clientId, const HostUser& user) {
    m_ctx.outbox().send(clientId, {{QStringLiteral("type"), QStringLiteral("auth:denied")},
                            {QStringLiteral("error"), user.pendingReset ? QStringLiteral("连接密码已被管理员重置，请获取新密码")
                                                                        : QStringLiteral("连接密码错误")}});
    // The phone gets a moment to show the text before the server disconnects it.
    auto timer = m_ctx.clock().createTimer();
    // The raw pointer finds this timer in m_delayedKicks when it fires.
    ClockTimer* raw = timer.get();
    timer->setSingleShot(true);
    QObject::connect(raw, &ClockTimer::timeout, this, [this, raw, clientId] {
        m_ctx.kickClient(clientId, false);
        const auto it = std::find_if(m_delayedKicks.begin(), m_delayedKicks.end(), [&](const auto& t) { return t.get() == raw; });
        if (it != m_delayedKicks.end()) {
            // Released and deleted later, because the timer is still inside its own timeout
            // signal.
            it->release()->deleteLater();
            m_delayedKicks.erase(it);
        }
    });
    timer->start(kDeniedKickDelayMs);
    // The timer stays owned by m_delayedKicks until its timeout removes it.
    m_delayedKicks.push_back(std::move(timer));
}

void HostUsers::_handleAuthChangePwd(const QString& clientId, const QJsonObject& message) {
    HostUser* user = m().userOfClient(clientId);
    if (!user) return;
    const QString oldPassword = Field::text(message, "oldPassword");
    const QString newPassword = Field::text(message, "newPassword");
    auto reply = [&](bool ok, const QString& error) {
        QJsonObject r{{QStringLiteral("type"), QStringLiteral("auth:pwd-result")}, {QStringLiteral("ok"), ok}};
        if (!ok) r.insert(QStringLiteral("error"), error);
        m_ctx.outbox().send(clientId, r);
    };
    // Length is counted in QChar units and must be 6 to 16.
    if (newPassword.size() < 6 || newPassword.size() > 16) return reply(false, QStringLiteral("新密码需 6-16 位"));
    // With no password set, any old password passes, so the first password can be set freely.
    if (!verifyUserPassword(user->deviceId, oldPassword)) return reply(false, QStringLiteral("原密码错误"));
    user->passwordHash = hashPassword(newPassword);
    user->pendingReset = false;
    // It proved the old password (or had none): this session stays usable.
    m().verifiedClients.insert(clientId);
    _saveUsers();
    AppLog::i(kHost, QStringLiteral("连接密码已修改: %1 (%2)").arg(user->name, user->deviceId));
    reply(true, {});
}

// ---------------------------------------------------------------------------------------
// Files

QCoro::Task<> HostUsers::_loadAdminState() {
    auto read = m_ctx.fileQueue().read(FileTable::adminFile());
    const FileQueue::ReadResult file = co_await std::move(read);
    const std::optional<QJsonValue> doc = dataFileJson(m_ctx.fileQueue(), FileTable::adminFile(), file, QStringLiteral("读取管理员文件失败"));
    if (!doc || !doc->isObject()) co_return;
    const QJsonObject obj = doc->toObject();
    const QJsonValue granted = obj.value(QLatin1String("grantedDevices"));
    if (granted.isArray()) {
        for (const QJsonValue& v : granted.toArray()) {
            const QString id = Json::stringOr(v);
            // Ids are merged into those already in memory, skipping empty ones and duplicates.
            if (!id.isEmpty() && !m().grantedDevices.contains(id)) m().grantedDevices.append(id);
        }
        if (!m().grantedDevices.isEmpty())
            AppLog::i(kHost, QStringLiteral("恢复曾授权设备: %1 台").arg(m().grantedDevices.size()));
    }
    const QString adminId = Json::stringOr(obj.value(QLatin1String("adminDeviceId")));
    // A stored adminDeviceId wins; the phone number field is read only when it is absent.
    if (!adminId.isEmpty()) {
        m().adminDeviceId = adminId;
        AppLog::i(kHost, QStringLiteral("从本地文件恢复管理员设备: ") + adminId);
        co_return;
    }
    const QString phone = Json::stringOr(obj.value(QLatin1String("adminPhone")));
    if (!phone.isEmpty()) {
        // adminPhone is kept for _loadUsers to match against user records.
        m().adminPhone = phone;
        AppLog::i(kHost, QStringLiteral("检测到旧版管理员手机号记录: %1（用户加载后匹配）").arg(phone));
    }
}

QCoro::Task<> HostUsers::_loadUsers() {
    auto read = m_ctx.fileQueue().read(FileTable::usersFile());
    const FileQueue::ReadResult file = co_await std::move(read);
    const std::optional<QJsonValue> doc = dataFileJson(m_ctx.fileQueue(), FileTable::usersFile(), file, QStringLiteral("读取用户列表文件失败"));
    if (!doc || !doc->isArray()) co_return;
    bool anyRecord = false;
    for (const QJsonValue& v : doc->toArray()) {
        if (!v.isObject()) continue;
        HostUser user = HostUser::fromJson(v.toObject());
        // Records without a deviceId are skipped.
        if (user.deviceId.isEmpty()) continue;
        anyRecord = true;
        // Ordinary users not in grantedDevices are dropped on load; only administrators,
        // share-only users and granted devices are restored.
        if (!user.isAdmin && !user.shareOnly && !m().grantedDevices.contains(user.deviceId)) {
            AppLog::i(kHost, QStringLiteral("清除历史普通用户记录: %1 (%2)").arg(user.deviceId, user.name));
            continue;
        }
        user.clientId.clear();
        // Clears the admin flag on share-only records and on any record other than a known
        // adminDeviceId.
        if (user.isAdmin && (user.shareOnly || (m().hasAdmin() && *m().adminDeviceId != user.deviceId))) {
            user.isAdmin = false;
            AppLog::w(kHost, QStringLiteral("校正管理员标记: %1 (shareOnly=%2)")
                                 .arg(user.deviceId, user.shareOnly ? QStringLiteral("true") : QStringLiteral("false")));
        }
        if (!user.isAdmin && m().adminPhone && !m().adminPhone->isEmpty() && user.phone == *m().adminPhone && !user.shareOnly) {
            user.isAdmin = true;
            AppLog::i(kHost, QStringLiteral("旧版管理员手机号匹配，恢复管理员身份: ") + user.deviceId);
        }
        const bool isAdmin = user.isAdmin;
        const QString id = user.deviceId;
        // A record already in memory for the device is overwritten, not duplicated.
        if (HostUser* existing = m().userOfDevice(id)) *existing = std::move(user);
        else m().users.push_back(std::move(user));
        // With no adminDeviceId from admin.json, the first record flagged administrator supplies
        // it.
        if (isAdmin && !m().adminDeviceId) m().adminDeviceId = id;
    }
    if (anyRecord) {
        AppLog::i(kHost, QStringLiteral("从本地文件恢复用户列表: %1 台设备").arg(m().users.size()));
        m_ctx.notify(HostChange::users);
    }
}

QCoro::Task<> HostUsers::_loadRemovedDevices() {
    auto read = m_ctx.fileQueue().read(FileTable::removedDevicesFile());
    const FileQueue::ReadResult file = co_await std::move(read);
    const std::optional<QJsonValue> doc = dataFileJson(m_ctx.fileQueue(), FileTable::removedDevicesFile(), file, QStringLiteral("读取已移除设备名单失败"));
    if (!doc || !doc->isObject()) co_return;
    // The whole list is replaced; entries whose value is not an integer are skipped.
    m().removedDevices.clear();
    const QJsonObject obj = doc->toObject();
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (const auto at = Json::integer(it.value())) m().removedDevices.insert(it.key(), *at);
    if (!m().removedDevices.isEmpty())
        AppLog::i(kHost, QStringLiteral("恢复已移除设备名单: %1 台").arg(m().removedDevices.size()));
}

void HostUsers::_saveUsers() {
    QList<QByteArray> entries;
    for (const HostUser& u : m().users) entries << Json::orderedText(u.storedFields());
    // The count is taken now for the log line, because the write's callback runs later.
    const qsizetype n = m().users.size();
    m_ctx.fileQueue().write(FileTable::usersFile(), Json::arrayText(entries), [n](const std::optional<QString>& error) {
        if (error) AppLog::w(kHost, QStringLiteral("保存用户列表失败"), *error);
        else AppLog::i(kHost, QStringLiteral("用户列表已保存: %1 台设备").arg(n));
    });
}

void HostUsers::_saveAdminState() {
    // Nothing is written without an administrator; removing the administrator deletes the file
    // instead.
    if (!m().hasAdmin()) return;
    const QString id = *m().adminDeviceId;
    const QByteArray text = Json::orderedText({{QStringLiteral("adminDeviceId"), id},
                                               {QStringLiteral("grantedDevices"), QJsonArray::fromStringList(m().grantedDevices)}});
    m_ctx.fileQueue().write(FileTable::adminFile(), text, [id](const std::optional<QString>& error) {
        if (error) AppLog::w(kHost, QStringLiteral("保存管理员文件失败"), *error);
        else AppLog::i(kHost, QStringLiteral("管理员设备已保存: ") + id);
    });
}

void HostUsers::_saveRemovedDevices() {
    JsonFields fields;
    // Written as one object mapping each device id to its removal time in milliseconds.
    for (auto it = m().removedDevices.begin(); it != m().removedDevices.end(); ++it) fields.append({it.key(), it.value()});
    m_ctx.fileQueue().write(FileTable::removedDevicesFile(), Json::orderedText(fields), [](const std::optional<QString>& error) {
        if (error) AppLog::w(kHost, QStringLiteral("保存已移除设备名单失败"), *error);
    });
}

void HostUsers::registerHandlers(MessageRouter& router) {
    // auth:verify and auth:change-pwd use LockPolicy::allowed and user:claim-admin the router's
    // default; the other three use refusedByHandler and check the administrator themselves.
    router.on(QStringLiteral("user:list"), [this](const QString& id, const QJsonObject&) { _handleUserList(id); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("user:kick"), [this](const QString& id, const QJsonObject& m) { _handleUserKick(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("user:remove"), [this](const QString& id, const QJsonObject& m) { _handleUserRemove(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("user:claim-admin"), [this](const QString& id, const QJsonObject&) { _handleClaimAdmin(id); });
    router.on(QStringLiteral("auth:verify"), [this](const QString& id, const QJsonObject& m) { _handleAuthVerify(id, m); }, MessageRouter::LockPolicy::allowed);
    router.on(QStringLiteral("auth:change-pwd"), [this](const QString& id, const QJsonObject& m) { _handleAuthChangePwd(id, m); }, MessageRouter::LockPolicy::allowed);
}
