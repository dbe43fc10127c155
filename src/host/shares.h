#pragma once

#include "core/message_router.h"

#include "host/host_context.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <QCoroTask>

// Shared folders: public shares handed out as QR links and shares targeted at one device,
// each with its own permissions and a random token. Kept in shares.json and mirrored to
// the service server; a user may use exactly the shares in its own list.
class HostShares {
public:
    explicit HostShares(HostContext& context) : m_ctx(context) {}

    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);

    // ---- For the pages and the administrator phone ----
    const std::vector<SharePtr>& shareList() const { return m_ctx.model().shares; }
    // None when the folder does not exist or the target device is unknown. A second share of
    // the same folder text for the same device is the first one.
    SharePtr createShare(const QString& folder, const QStringList& perms, const std::optional<QString>& deviceId = std::nullopt,
                         const QString& remark = {});
    void removeShare(const QString& token);
    void setShareRemark(const QString& token, const QString& remark);
    void updateSharePerms(const QString& token, const QStringList& perms);
    // "{website}/tool?p={pair code}&s={token}".
    QString shareLink(const QString& token) const;

    // ---- For the controller and other areas ----
    bool attachShare(const QString& clientId, const QString& token);
    SharePtr _checkShare(const QString& clientId, const QString& token);
    QCoro::Task<> _loadShares();
    void _persistShares();
    void _syncSharesToServer();

private:
    void _handleCreateShare(const QString& clientId, const QJsonObject& message);
    void _handleRemoveShare(const QString& clientId, const QJsonObject& message);
    void _handleUpdateSharePerms(const QString& clientId, const QJsonObject& message);
    void _handleAttachShare(const QString& clientId, const QJsonObject& message);
    void _saveShares();
    static QString _genToken();
    // The refusal every administrator-only share request gets from anybody else.
    bool _refuseNonAdmin(const QString& clientId);
    HostModel& m() { return m_ctx.model(); }

    HostContext& m_ctx;
};
