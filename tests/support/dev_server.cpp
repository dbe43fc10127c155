/*
 * Runs the development service server under Node and talks to it through blocking HTTP calls. The
 * constructor starts the server with port 0 and a fresh temporary data folder. state and post then
 * build their URLs from the port the process announced. httpRequest waits by running the event
 * loop, so it needs a QCoreApplication on the calling thread.
 */
#include "support/dev_server.h"

#include "support/test_env.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

DevServer::DevServer(const QStringList& extraArgs) {
    // m_ok is true only if node announced a port before the start timeout.
    m_ok = m_node.start("tools/service-server/server.js", QStringList{"--port", "0", "--data", m_data.path()} + extraArgs);
}

QJsonObject DevServer::state() { return QJsonDocument::fromJson(httpRequest("GET", baseUrl() + "/dev/state").body).object(); }

int DevServer::post(const QString& path, const QJsonObject& body) {
    return httpRequest("POST", baseUrl() + path, QJsonDocument(body).toJson(QJsonDocument::Compact)).status;
}

HttpAnswer httpRequest(const QString& verb, const QString& url, const QByteArray& body, int timeoutMs) {
    QNetworkAccessManager nam;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = verb == "POST" ? nam.post(request, body) : nam.get(request);
    spinUntil([&] { return reply->isFinished(); }, timeoutMs);
    HttpAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    // On timeout, status stays 0 and body holds whatever had arrived. abort stops a request that
    // is still running before the reply is deleted.
    reply->abort();
    delete reply;
    return answer;
}
