#pragma once

#include "core/outbox.h"

#include <QString>

class Clock;

// What the media areas (streaming, thumbnails, the video wall) need from the host. The
// controller implements it with the files area's scope resolver, so media never resolves a
// phone's path on its own; tests use a small fake.
class MediaAccess {
public:
    virtual ~MediaAccess() = default;

    // A file a phone names for reading (a stream, a thumbnail). With a share token the share
    // must be the sender's own and grant "download"; without one the sender must be the
    // administrator. `path` is then resolved in that scope like a download's path: its parent
    // folder must resolve and the last segment must be an entry name. Whether the file exists
    // is not looked at here.
    struct FileLookup {
        enum class Result { ok, noPermission, notFound };
        Result result = Result::notFound;
        QString localPath;  // native absolute path when ok
    };
    virtual FileLookup findFile(const QString& clientId, const QString& shareToken, const QString& path) = 0;

    // The messages to the phones.
    virtual Outbox& outbox() = 0;
    virtual Clock& clock() = 0;
};
