/*
 * Answers "thumb:req" messages. The share and path are looked up in the sender's scope, each
 * refusal is answered at once with "ok": false, and an allowed image goes to ThumbService, whose
 * JPEG is sent base64-encoded in "thumb:result". m_inProgress counts each phone's open requests
 * through the Counted guard and caps them at kPerPhone. The shared m_alive flag lets a request
 * that outlives this object end without touching it.
 */
#include "media/thumb_requests.h"

#include "core/models.h"
#include "core/ordered_json.h"
#include "media/media_access.h"
#include "media/thumb_service.h"

ThumbRequests::ThumbRequests(MediaAccess& access, ThumbService& thumbs) : m_access(access), m_thumbs(thumbs) {}

// Coroutines and Counted guards still waiting hold copies of this pointer, so they see false and
// leave the counter and outbox alone.
ThumbRequests::~ThumbRequests() { *m_alive = false; }

// One request in progress for its phone, from its construction to its end, however the
// request ends.
class ThumbRequests::Counted {
public:
    Counted(ThumbRequests& owner, const QString& clientId)
        : m_owner(owner), m_clientId(clientId), m_alive(owner.m_alive) {
        // For a phone with no open request, operator[] first inserts 0, so its count becomes 1.
        ++m_owner.m_inProgress[m_clientId];
    }
    ~Counted() {
        // The owner is gone and m_owner no longer refers to a live object, so nothing is touched.
        if (!*m_alive) return;
        // The entry is removed when its count reaches zero, e.g. from 1 to 0, so the map holds
        // only phones with open requests.
        if (--m_owner.m_inProgress[m_clientId] <= 0) m_owner.m_inProgress.remove(m_clientId);
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    ThumbRequests& m_owner;
    const QString m_clientId;
    const std::shared_ptr<bool> m_alive;
};

void ThumbRequests::registerHandlers(MessageRouter& router) {
    router.onTask(QStringLiteral("thumb:req"),
                  [this](QString id, QJsonObject m) { return _handleThumbReq(std::move(id), std::move(m)); }, MessageRouter::LockPolicy::refusedByHandler);
}

QCoro::Task<> ThumbRequests::_handleThumbReq(QString clientId, QJsonObject request) {
    const QString requestId = Field::text(request, "requestId");
    const QString share = Field::text(request, "share");
    const QString path = Field::text(request, "path");

    // The permission comes first, before anything about the file is looked at.
    const MediaAccess::FileLookup found = m_access.findFile(clientId, share, path);
    // With 8 requests of a phone open, its 9th is answered "ok": false at once. A not-found result
    // is not refused here and still takes a slot below.
    if (found.result == MediaAccess::FileLookup::Result::noPermission || !ThumbService::isImage(path) ||
        m_inProgress.value(clientId) >= kPerPhone) {
        _reply(clientId, requestId, std::nullopt);
        co_return;
    }

    std::optional<QByteArray> jpeg;
    const std::shared_ptr<bool> alive = m_alive;
    {
        const Counted counted(*this, clientId);
        // Only a found file is generated; any other non-refused result leaves jpeg empty and
        // replies "ok": false.
        if (found.result == MediaAccess::FileLookup::Result::ok) {
            auto thumb = m_thumbs.get(found.localPath);
            jpeg = co_await std::move(thumb);
        }
    }
    // The guard's scope closes first, so the count drops before the flag decides whether to reply.
    if (!*alive) co_return;
    _reply(clientId, requestId, jpeg);
}

void ThumbRequests::_reply(const QString& clientId, const QString& requestId, const std::optional<QByteArray>& jpeg) {
    // A result that is present but empty also counts as a failure.
    const bool ok = jpeg && !jpeg->isEmpty();
    OrderedJson reply;
    reply.add(QStringLiteral("type"), QStringLiteral("thumb:result"))
        .add(QStringLiteral("requestId"), requestId)
        .add(QStringLiteral("ok"), ok);
    if (ok) {
        reply.add(QStringLiteral("mime"), QStringLiteral("image/jpeg"))
            .add(QStringLiteral("dataBase64"), QString::fromLatin1(jpeg->toBase64()));
    }
    m_access.outbox().send(clientId, reply);
}
