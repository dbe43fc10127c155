#pragma once

#include "support/node_process.h"

#include <QJsonObject>
#include <QTemporaryDir>

// The development service server, started on a free loopback port with its own data folder.
class DevServer {
public:
    explicit DevServer(const QStringList& extraArgs = {"--no-turn"});
    bool ok() const { return m_ok; }
    QString baseUrl() const { return m_node.baseUrl(); }
    QString output() const { return m_node.output(); }
    // GET /dev/state, or an empty object on failure.
    QJsonObject state();
    // POST to the admin API; returns the HTTP status.
    int post(const QString& path, const QJsonObject& body);
    void stop() { m_node.stop(); }

private:
    QTemporaryDir m_data;
    NodeProcess m_node;
    bool m_ok = false;
};

// A blocking HTTP request on loopback for tests (runs the event loop while it waits).
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};
HttpAnswer httpRequest(const QString& verb, const QString& url, const QByteArray& body = {}, int timeoutMs = 5000);
