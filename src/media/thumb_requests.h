#pragma once

#include "core/message_router.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <memory>

#include <QCoroTask>

class MediaAccess;
class ThumbService;

// Phones' thumbnail requests ("thumb:req" → "thumb:result"). The file is looked up in the
// sender's scope (a share of theirs that grants "download", or the whole visible scope for
// the administrator); each phone has at most 8 requests in progress, so one phone's large
// folder cannot hold every generation slot. A refusal of any kind is only "ok": false.
class ThumbRequests {
public:
    static constexpr int kPerPhone = 8;

    ThumbRequests(MediaAccess& access, ThumbService& thumbs);
    ~ThumbRequests();
    ThumbRequests(const ThumbRequests&) = delete;
    ThumbRequests& operator=(const ThumbRequests&) = delete;

    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);

    QCoro::Task<> _handleThumbReq(QString clientId, QJsonObject request);

    // Requests of this phone now in progress.
    int inProgress(const QString& clientId) const { return m_inProgress.value(clientId); }

private:
    class Counted;
    void _reply(const QString& clientId, const QString& requestId, const std::optional<QByteArray>& jpeg);

    MediaAccess& m_access;
    ThumbService& m_thumbs;
    QHash<QString, int> m_inProgress;  // only phones with at least one
    // Cleared when this object goes: a request still waiting for its thumbnail then ends
    // without touching it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
