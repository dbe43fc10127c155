/*
 * Keeps the host's share table: administrator messages create, remove and re-permission shares,
 * and any phone can attach one by token. Each share is one shared object held both in the model's
 * table and in the list of every user that holds it, so an edit to it reaches every holder. Every
 * change to a share is written to the shares file through the file queue and then sent to the
 * server by _persistShares, while attaching only announces the change. Loading rebuilds the table
 * from the file and relinks users' lists to the fresh objects.
 */
#include "host/shares.h"

#include "core/app_log.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "core/secure_random.h"
#include "host/codes.h"
#include "host/data_file.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

namespace {
const QString kHost = QStringLiteral("host");

// Renders permissions as "[a, b]" for log lines.
QString permsText(const QStringList& perms) { return QLatin1Char('[') + perms.join(QStringLiteral(", ")) + QLatin1Char(']'); }

// "user:share-result": type, ok, error, share, in that order; `share` only with a share.
OrderedJson shareResult(bool ok, const QJsonValue& error = QJsonValue::Undefined, const ShareConfig* share = nullptr) {
    // An undefined error leaves the key out, while callers passing QJsonValue::Null get "error":
    // null in the reply.
    OrderedJson reply;
    reply.add(QStringLiteral("type"), QStringLiteral("user:share-result")).add(QStringLiteral("ok"), ok);
    if (!error.isUndefined()) reply.add(QStringLiteral("error"), error);
    if (share) reply.add(QStringLiteral("share"), share->toJson());
    return reply;
}

// True only for a non-empty absolute path naming an existing directory.
bool folderExists(QString folder) {
#ifdef Q_OS_WIN
    // On Windows, forward slashes become backslashes before the check; the caller's string is
    // untouched because folder is a copy.
    folder.replace(QLatin1Char('/'), QLatin1Char('\\'));
#endif
    // A relative folder would depend on where the program happens to run.
    const QFileInfo info(folder);
    return !folder.isEmpty() && info.isAbsolute() && info.isDir();
}
} // namespace

// An eight-character token from SecureRandom; createShare draws again until no share in the table
// has it.
QString HostShares::_genToken() { return SecureRandom::code(8); }

// The link is built from the current pair code on each call, so it follows any change of that
// code.
QString HostShares::shareLink(const QString& token) const {
    return HostCodes::phonePageLink(m_ctx.model().pairCode, QLatin1Char('s'), token);
}

SharePtr HostShares::createShare(const QString& folder, const QStringList& perms, const std::optional<QString>& deviceId,
                                 const QString& remark) {
    if (!folderExists(folder)) return nullptr;
    // An empty deviceId counts as no target and gives a public share.
    const bool targeted = deviceId && !deviceId->isEmpty();
    HostUser* user = targeted ? m().userOfDevice(*deviceId) : nullptr;
    // A named device must already have a user record; otherwise nothing is created.
    if (targeted && !user) return nullptr;
    if (user) {
        // Only this user's shares are searched, by exact folder text; a match is returned
        // unchanged with its own perms and remark, and public shares of a folder are never merged.
        const auto same = std::find_if(user->shares.begin(), user->shares.end(), [&](const SharePtr& s) { return s && s->folder == folder; });
        if (same != user->shares.end()) return *same;
    }
    auto share = std::make_shared<ShareConfig>();
    // Draws again while the token is taken, so tokens stay unique in the table.
    do share->token = _genToken();
    while (m().shareOf(share->token));
    share->folder = folder;
    share->perms = perms;
    if (targeted) share->targetDeviceId = *deviceId;
    share->remark = remark.trimmed();
    // The same object goes into the user's list and the table, so later edits reach both.
    if (user) user->shares.push_back(share);
    m().shares.push_back(share);
    AppLog::i(kHost, QStringLiteral("创建共享: %1 -> %2 token=%3 perms=%4%5")
                         .arg(user ? user->name : QStringLiteral("公开二维码"), folder, share->token, permsText(share->perms),
                              share->remark.isEmpty() ? QString() : QStringLiteral(" 备注=") + share->remark));
    m_ctx.notify(HostChange::shares);
    _persistShares();
    return share;
}

void HostShares::removeShare(const QString& token) {
    const SharePtr share = m().shareOf(token);
    if (!share) return;
    // The share is dropped from the table and from every user's list, so no binding outlives it;
    // the local pointer keeps it alive for the log line.
    std::erase_if(m().shares, [&](const SharePtr& s) { return s->token == token; });
    for (HostUser& u : m().users) std::erase_if(u.shares, [&](const SharePtr& s) { return s && s->token == token; });
    AppLog::i(kHost, QStringLiteral("取消共享: %1 token=%2").arg(share->name(), token));
    m_ctx.notify(HostChange::shares | HostChange::users);
    _persistShares();
}

// The remark is trimmed; an unknown token does nothing.
void HostShares::setShareRemark(const QString& token, const QString& remark) {
    const SharePtr share = m().shareOf(token);
    if (!share) return;
    share->remark = remark.trimmed();
    AppLog::i(kHost, QStringLiteral("修改共享备注: %1 token=%2 备注=%3").arg(share->name(), token, share->remark));
    m_ctx.notify(HostChange::shares);
    _persistShares();
}

void HostShares::updateSharePerms(const QString& token, const QStringList& perms) {
    const SharePtr share = m().shareOf(token);
    if (!share) return;
    // Perms pass through filterPerms here as well, so direct callers get the same filtering as the
    // handlers.
    share->perms = ShareConfig::filterPerms(perms);
    // Only online users holding the token are told; the message carries nothing but its type.
    QStringList targets;
    for (const HostUser& u : m().users)
        if (u.online() && u.holdsShare(token)) targets << u.clientId;
    for (const QString& clientId : targets)
        m_ctx.outbox().send(clientId, {{QStringLiteral("type"), QStringLiteral("user:share-updated")}});
    AppLog::i(kHost, QStringLiteral("修改共享权限: %1 perms=%2").arg(share->name(), permsText(share->perms)));
    m_ctx.notify(HostChange::shares);
    _persistShares();
}

// True when the share is now in the user's list, including when it already was; false for an
// unknown client or token, or a share that _canBind refuses for this device. Nothing is written to
// the shares file here, only a change announced.
bool HostShares::attachShare(const QString& clientId, const QString& token) {
    HostUser* user = m().userOfClient(clientId);
    const SharePtr share = m().shareOf(token);
    if (!user || !share) return false;
    if (user->holdsShare(token)) return true;
    if (!share->_canBind(user->deviceId)) return false;
    user->shares.push_back(share);
    m_ctx.notify(HostChange::shares | HostChange::users);
    return true;
}

// A client may use a token only when it is in its own list, not merely in the table; an empty
// token never matches.
SharePtr HostShares::_checkShare(const QString& clientId, const QString& token) {
    const HostUser* user = m().userOfClient(clientId);
    if (!user || token.isEmpty()) return nullptr;
    for (const SharePtr& s : user->shares)
        if (s && s->token == token) return s;
    return nullptr;
}

QCoro::Task<> HostShares::_loadShares() {
    auto read = m_ctx.fileQueue().read(FileTable::sharesFile());
    const FileQueue::ReadResult file = co_await std::move(read);
    const std::optional<QJsonValue> doc = dataFileJson(m_ctx.fileQueue(), FileTable::sharesFile(), file, QStringLiteral("读取共享配置失败"));
    // A missing, unreadable or non-array file leaves the current table as it is.
    if (!doc || !doc->isArray()) co_return;
    std::vector<SharePtr> loaded;
    for (const QJsonValue& v : doc->toArray()) {
        if (!v.isObject()) continue;
        auto share = std::make_shared<ShareConfig>(ShareConfig::fromJson(v.toObject()));
        // A share without a token could be matched by a request that names none.
        if (share->token.isEmpty()) continue;
        // With duplicate tokens in the file, the later entry replaces the earlier one at the
        // earlier position.
        const auto same = std::find_if(loaded.begin(), loaded.end(), [&](const SharePtr& s) { return s->token == share->token; });
        if (same != loaded.end()) *same = share;
        else loaded.push_back(share);
    }
    m().shares = std::move(loaded);
    // Users already in memory keep using the same objects as the table: a binding to a
    // token that still exists follows the fresh object; one whose share is gone is dropped.
    for (HostUser& u : m().users) {
        // Each old pointer is swapped for the table's object with the same token, and duplicates
        // collapse to one.
        std::vector<SharePtr> relinked;
        for (const SharePtr& s : u.shares)
            if (const SharePtr fresh = s ? m().shareOf(s->token) : nullptr; fresh && !std::count(relinked.begin(), relinked.end(), fresh))
                relinked.push_back(fresh);
        u.shares = std::move(relinked);
    }
    // Targeted shares are then bound to their device's existing user if not already held, so a
    // targeted share needs no attach.
    for (const SharePtr& s : m().shares) {
        if (!s->targetDeviceId || s->targetDeviceId->isEmpty()) continue;
        HostUser* user = m().userOfDevice(*s->targetDeviceId);
        if (user && !user->holdsShare(s->token)) user->shares.push_back(s);
    }
    AppLog::i(kHost, QStringLiteral("恢复共享配置: %1 条").arg(m().shares.size()));
    m_ctx.notify(HostChange::shares | HostChange::users);
}

// Writes the whole table in table order; a failure is only logged.
void HostShares::_saveShares() {
    QList<QByteArray> entries;
    for (const SharePtr& s : m().shares) entries << Json::orderedText(s->fields());
    m_ctx.fileQueue().write(FileTable::sharesFile(), Json::arrayText(entries), [](const std::optional<QString>& error) {
        if (error) AppLog::w(kHost, QStringLiteral("保存共享配置失败"), *error);
    });
}

// Every share change goes to disk and then to the server.
void HostShares::_persistShares() {
    _saveShares();
    _syncSharesToServer();
}

// Each entry is the share's stored fields plus the PC's device name and the share's display name.
void HostShares::_syncSharesToServer() {
    const QString hostName = m_ctx.deviceName();
    QJsonArray list;
    for (const SharePtr& s : m().shares) {
        QJsonObject entry = Json::object(s->fields());
        entry.insert(QStringLiteral("hostName"), hostName);
        entry.insert(QStringLiteral("name"), s->name());
        list.append(entry);
    }
    m_ctx.syncSharesToServer(list);
}

// ---------------------------------------------------------------------------------------
// Protocol

bool HostShares::_refuseNonAdmin(const QString& clientId) {
    // Returns true after sending a failed share-result, so each administrator handler can return
    // at once.
    if (m_ctx.isAdmin(clientId)) return false;
    m_ctx.outbox().send(clientId, shareResult(false, QStringLiteral("仅管理员可执行此操作")));
    return true;
}

void HostShares::_handleCreateShare(const QString& clientId, const QJsonObject& message) {
    if (_refuseNonAdmin(clientId)) return;
    const std::optional<QString> target = Field::optionalText(message, "deviceId");
    const QString folder = Field::text(message, "folder");
    const QStringList perms = ShareConfig::filterPerms(Field::textList(message, "perms"));
    // An empty deviceId in the message becomes none and makes a public share; the remark stays
    // empty.
    const SharePtr share = createShare(folder, perms, target && !target->isEmpty() ? target : std::nullopt);
    // An unknown folder and an unknown device get the same error text.
    m_ctx.outbox().send(clientId, share ? shareResult(true, QJsonValue::Null, share.get())
                                 : shareResult(false, QStringLiteral("目录不存在或用户无效")));
}

void HostShares::_handleRemoveShare(const QString& clientId, const QJsonObject& message) {
    if (_refuseNonAdmin(clientId)) return;
    // Answers ok even when the token matched no share.
    removeShare(Field::text(message, "token"));
    m_ctx.outbox().send(clientId, shareResult(true));
}

void HostShares::_handleUpdateSharePerms(const QString& clientId, const QJsonObject& message) {
    if (_refuseNonAdmin(clientId)) return;
    const QString token = Field::text(message, "token");
    const QStringList perms = ShareConfig::filterPerms(Field::textList(message, "perms"));
    // Like removal, this answers ok whether or not the token exists.
    updateSharePerms(token, perms);
    m_ctx.outbox().send(clientId, shareResult(true));
}

void HostShares::_handleAttachShare(const QString& clientId, const QJsonObject& message) {
    // Open to any client, administrator or not; on success the reply looks the share up again to
    // include it.
    const QString token = Field::text(message, "token");
    const bool ok = attachShare(clientId, token);
    m_ctx.outbox().send(clientId, ok ? shareResult(true, QJsonValue::Null, m().shareOf(token).get())
                              : shareResult(false, QStringLiteral("共享码无效")));
}

void HostShares::registerHandlers(MessageRouter& router) {
    // The three administrator messages are registered with refusedByHandler and each handler
    // begins with _refuseNonAdmin; attach-share takes the router's default policy.
    router.on(QStringLiteral("user:create-share"), [this](const QString& id, const QJsonObject& m) { _handleCreateShare(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("user:remove-share"), [this](const QString& id, const QJsonObject& m) { _handleRemoveShare(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("user:update-share"), [this](const QString& id, const QJsonObject& m) { _handleUpdateSharePerms(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("user:attach-share"), [this](const QString& id, const QJsonObject& m) { _handleAttachShare(id, m); });
}
