/*
 * Performs one HTTP GET with Qt's network stack and turns it into a WallHttp::Response. It
 * enforces a connect deadline, a header deadline, a stall timeout and an optional body limit.
 * Handlers on the reply's signals fill a shared State. The coroutine waits for the reply's
 * finished signal, delivered one event-loop turn later, and then derives status, body, error and
 * tooLarge from that State and the reply's error. A reply this function ended itself, because of a
 * non-200 status or an oversized body, reports no error.
 */
#include "media/wall_http.h"

#include "core/wakeup.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

QCoro::Task<WallHttp::Response> QnamWallHttp::get(Request request) {
    struct State {
        Response response;
        bool timedOut = false;
        bool stopped = false;  // we ended the reply: status, size
    };
    // Held by shared pointer so that each lambda connected to the reply keeps it alive for as long
    // as the lambda exists.
    auto state = std::make_shared<State>();
    const qint64 maxBody = request.maxBodyBytes;

    auto nam = std::make_unique<QNetworkAccessManager>();
    nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest req(request.url);
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A body that stops flowing ends too.
    req.setTransferTimeout(request.headersTimeoutMs);
    QNetworkReply* reply = nam->get(req);

    // One timer covers two phases: connectTimeoutMs until the request is sent, then
    // headersTimeoutMs until metaDataChanged stops it. After that, only the transfer timeout
    // guards the body.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [reply, state] {
        state->timedOut = true;
        reply->abort();
    });
    deadline.start(request.connectTimeoutMs);
    // Restarted only while still running, so a deadline that already fired is not revived.
    QObject::connect(reply, &QNetworkReply::requestSent, &deadline, [&deadline, ms = request.headersTimeoutMs] {
        if (deadline.isActive()) deadline.start(ms);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, &deadline, maxBody] {
        deadline.stop();
        // An absent status attribute reads as 0.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        state->response.status = status;
        if (status != 200) {
            // Ended once Qt has taken in the status: aborting inside this signal would report
            // a second error for a reply that already has one.
            state->stopped = true;
            QMetaObject::invokeMethod(reply, [reply] { if (reply->isRunning()) reply->abort(); }, Qt::QueuedConnection);
            return;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Exactly maxBody bytes is allowed. With maxBody 100, a Content-Length of 100 passes and
        // 101 is refused before any body is read.
        if (maxBody >= 0 && length.isValid() && length.toLongLong() > maxBody) {
            state->response.tooLarge = true;
            state->stopped = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, maxBody] {
        // After a deliberate stop, later chunks are dropped instead of collected.
        if (state->stopped) return;
        state->response.body += reply->readAll();
        if (maxBody >= 0 && state->response.body.size() > maxBody) {
            state->response.tooLarge = true;
            state->response.body.clear();
            state->stopped = true;
            reply->abort();
        }
    });
    const Wakeup finished;
    // Resumed from the event loop, never inside the reply's own signal: the manager (and the
    // reply with it) is destroyed right after.
    QObject::connect(reply, &QNetworkReply::finished, reply, [finished] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [finished] { finished.fire(); }, Qt::QueuedConnection);
    });
    co_await finished;
    deadline.stop();

    Response out = state->response;
    // A time-out discards everything gathered, status included, so the caller sees status 0 and
    // only the error.
    if (state->timedOut) {
        out = Response{};
        out.error = QStringLiteral("timed out");
    } else if (!state->stopped) {
        // The request failed before any status arrived.
        if (reply->error() != QNetworkReply::NoError && out.status == 0) {
            out.error = reply->errorString();
        } else if (reply->error() != QNetworkReply::NoError && out.status == 200) {
            // The body broke off.
            out.body.clear();
            out.error = reply->errorString();
        } else if (out.status == 200) {
            // Collects bytes still buffered in the reply that no readyRead picked up, and applies
            // the same limit to them.
            out.body += reply->readAll();
            if (maxBody >= 0 && out.body.size() > maxBody) {
                out.body.clear();
                out.tooLarge = true;
            }
        }
    }
    // A body exists only for status 200. A 404, for example, always yields an empty body.
    if (out.status != 200) out.body.clear();
    co_return out;
}
