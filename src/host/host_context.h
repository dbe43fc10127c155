#pragma once

#include "core/host_change.h"
#include "host/host_model.h"
#include "core/outbox.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class Clock;
class FileQueue;

// What an area (users, codes, shares, files, media, ...) may ask of the host: the shared
// state, time, the data files, talking to phones and to the service, and the few
// operations of other areas it needs. Areas never reach into the controller or into each
// other's classes; the controller implements this interface.
class HostContext {
public:
    virtual ~HostContext() = default;

    virtual HostModel& model() = 0;
    virtual Clock& clock() = 0;
    virtual FileQueue& fileQueue() = 0;

    // Announce a change of the kinds given: the views that show them redraw.
    virtual void notify(HostChanges what) = 0;
    // The messages to the phones.
    virtual Outbox& outbox() = 0;
    virtual HostUser* userByClientId(const QString& clientId) = 0;
    virtual bool isAdmin(const QString& clientId) = 0;
    // The share with this token in the sender's own list, or none.
    virtual SharePtr checkShare(const QString& clientId, const QString& token) = 0;
    // The PC's name as phones show it.
    virtual QString deviceName() const = 0;

    // ---- The service server ----
    // Asks the server to disconnect a phone; `permanent` marks a removal.
    virtual void kickClient(const QString& clientId, bool permanent) = 0;
    // The codes a phone may join with, for the next registration and, when connected, at once.
    virtual void syncActCodes(const QJsonArray& codes) = 0;
    // Started, not awaited; failures are logged by the service.
    virtual void syncSharesToServer(const QJsonArray& shares) = 0;

    // ---- Operations of other areas ----
    virtual void cleanupBootCodes() = 0;
    virtual void revokeActCode(const QString& code) = 0;
    virtual void revokeTransferCode(const QString& code) = 0;
    virtual void persistShares() = 0;
    virtual void saveUsers() = 0;
    // Forgets everything tied to one phone's connection.
    virtual void dropPeer(const QString& clientId) = 0;
};
