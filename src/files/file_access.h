#pragma once

#include "core/host_change.h"
#include "core/outbox.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

class Clock;

// A share as the file operations see it: its folder and what its users may do there.
struct ShareRef {
    QString token;
    QString folder;
    QStringList perms;  // any of "download", "upload", "delete"
    bool allows(const QString& perm) const { return perms.contains(perm); }
};

// What the file areas (browsing, backup, downloads, uploads) need from the host. The
// controller implements it; tests use a small fake.
class FileAccess {
public:
    virtual ~FileAccess() = default;
    // The sender's user exists and is the administrator.
    virtual bool isAdmin(const QString& clientId) = 0;
    // The share with this token in the sender's own list of shares, or none.
    virtual std::optional<ShareRef> checkShare(const QString& clientId, const QString& token) = 0;
    // The messages to the phones.
    virtual Outbox& outbox() = 0;
    // Announce a change of the kinds given: the views that show them redraw.
    virtual void notify(HostChanges what) = 0;
    // One transfer record moved on or ended: only its row is drawn again.
    virtual void notifyTransfer(const QString& id) = 0;
    // The status text the window shows (for example "目录不存在: {path}").
    virtual void setStatusText(const QString& text) = 0;
    virtual Clock& clock() = 0;
};
