#include "net/host_service.h"

#include "app/identity_store.h"
#include "core/clock.h"

#include <algorithm>

HostService::HostService(Clock& clock, QObject* parent) : QObject(parent), m_clock(clock) {
    hostToken = IdentityStore::loadOrCreateHostToken();
}

HostService::~HostService() = default;

QCoro::Task<> HostService::connect(QString url) {
    co_await dispose();
    disposed = false;
    blocked = false;
    baseUrl = url.endsWith(QLatin1Char('/')) ? url.chopped(1) : url;
}

QCoro::Task<> HostService::dispose() {
    disposed = true;
    m_sessions.clear();
    co_return;
}

void HostService::sendJsonTo(const QString&, const QJsonObject&) {}

void HostService::sendBinaryTo(const QString&, const QByteArray&) {}

PeerSession* HostService::session(const QString& clientId) const {
    for (const auto& s : m_sessions)
        if (s->clientId == clientId) return s.get();
    return nullptr;
}

PeerSession* HostService::addSession(std::unique_ptr<PeerSession> session) {
    removeSession(session->clientId);
    m_sessions.push_back(std::move(session));
    return m_sessions.back().get();
}

void HostService::removeSession(const QString& clientId) {
    std::erase_if(m_sessions, [&](const auto& s) { return s->clientId == clientId; });
}
