#pragma once

#include "files/file_access.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>

#include <utility>
#include <vector>

// The host as the file areas see it: who is the administrator, which shares each phone
// holds, and a record of every message sent.
class FakeFileAccess final : public FileAccess, public Outbox {
public:
    QSet<QString> admins;
    QHash<QString, QList<ShareRef>> sharesOf;  // client id → its own shares
    std::vector<std::pair<QString, QJsonObject>> sent;
    QList<QByteArray> texts;  // messages sent as ready-made JSON text
    int notifications = 0;
    HostChanges changes;
    QStringList changedTransfers;
    QString status;
    FakeClock fakeClock;

    bool isAdmin(const QString& clientId) override { return admins.contains(clientId); }
    std::optional<ShareRef> checkShare(const QString& clientId, const QString& token) override {
        for (const ShareRef& s : sharesOf.value(clientId))
            if (s.token == token) return s;
        return std::nullopt;
    }
    Outbox& outbox() override { return *this; }
    void send(const QString& clientId, const QJsonObject& message) override { sent.emplace_back(clientId, message); }
    void sendText(const QString& clientId, const QByteArray& json) override {
        texts << json;
        sent.emplace_back(clientId, QJsonDocument::fromJson(json).object());
    }
    using Outbox::send;
    void notify(HostChanges what) override {
        ++notifications;
        changes |= what;
    }
    void notifyTransfer(const QString& id) override {
        ++notifications;
        changedTransfers << id;
    }
    void setStatusText(const QString& text) override { status = text; }
    Clock& clock() override { return fakeClock; }

    // The next reply (bounded wait); an empty object when none came.
    QJsonObject next(int timeoutMs = 5000) {
        if (!spinUntil([&] { return m_taken < sent.size(); }, timeoutMs)) return {};
        return sent[m_taken++].second;
    }
    bool nothingMore(int graceMs = 100) {
        spinUntil([] { return false; }, graceMs);
        return m_taken == sent.size();
    }

private:
    size_t m_taken = 0;
};
