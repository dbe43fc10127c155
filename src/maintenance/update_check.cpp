/*
 * Asks the service's "/update-check" endpoint about the desktop build and turns its JSON answer
 * into UpdateInfo. It does this either as the scheduled check (checkDesktopUpdate, which logs and
 * gives none on failure) or as a probe of a typed address (probeServer, which logs nothing and
 * records why it failed). Each request uses its own QNetworkAccessManager and a Clock timer that
 * aborts the reply. The timer and signal lambdas reference the coroutine's locals, so every path
 * stops the timer and disconnects the reply before the frame ends.
 */
#include "maintenance/update_check.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "core/version.h"
#include "platform/upgrade.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoroNetworkReply>

#include <memory>

namespace {
// Limit in ms on reaching the server in checkDesktopUpdate; it is lifted once response headers
// arrive.
constexpr qint64 kConnectLimitMs = 8'000;

// A JSON value as the text a script's String(value) gives for the kinds a server sends.
QString textOf(const QJsonValue& v) {
    // Non-string scalars are rendered as text, so a server sending "latest": 2 still fills the
    // string fields.
    switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Whole numbers lose their fraction: 2.0 gives "2", while 2.5 gives "2.5" through 17
        // significant digits.
        return d == qint64(d) ? QString::number(qint64(d)) : QString::number(d, 'g', 17);
    }
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null: return QStringLiteral("null");
    // Arrays and objects become compact JSON, e.g. [1, 2] gives "[1,2]".
    default: return QString::fromUtf8((v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject())).toJson(QJsonDocument::Compact));
    }
}

std::optional<QString> optionalText(const QJsonObject& json, const char* key) {
    const QJsonValue v = json.value(QLatin1String(key));
    // A missing key and a null one both give none, so "url": null counts as no URL.
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return textOf(v);
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
} // namespace

UpdateInfo UpdateInfo::fromJson(const QJsonObject& json) {
    UpdateInfo info;
    info.latest = optionalText(json, "latest").value_or(QString());
    // Only a JSON true counts; the string "true" or the number 1 leaves the flag false.
    info.needUpdate = json.value(QLatin1String("needUpdate")) == QJsonValue(true);
    info.urgent = json.value(QLatin1String("urgent")) == QJsonValue(true);
    info.force = json.value(QLatin1String("force")) == QJsonValue(true);
    info.url = optionalText(json, "url");
    info.notes = optionalText(json, "notes").value_or(QString());
    info.md5 = optionalText(json, "md5");
    return info;
}

QCoro::Task<std::optional<UpdateInfo>> checkDesktopUpdate(QString baseUrl, Clock& clock) {
    // A client of its own, closed in every case.
    auto http = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(QUrl(baseUrl + QStringLiteral("/update-check?platform=desktop&version=") + QLatin1String(kAppVersion)));
    QNetworkReply* reply = http->get(request);
    bool timedOut = false;
    // The limit is on reaching the server; an answer that has begun may take its time.
    std::unique_ptr<ClockTimer> connectLimit = clock.once(kConnectLimitMs, reply, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });
    // The first headers stop the limit, so an answer that has started is never aborted for being
    // slow.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&connectLimit] {
        if (connectLimit) connectLimit->stop();
    });
    // A reply that is already finished, e.g. after an immediate error, is not awaited.
    if (!reply->isFinished()) co_await reply;
    // Dropping the timer first means it can no longer abort the reply while its results are read.
    connectLimit.reset();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    const QString error = timedOut ? QStringLiteral("连接超时（8s）") : reply->errorString();
    // Only a failure without any HTTP status counts as a transport error; a 404 also sets error(),
    // but its status is 404, so the status check below handles it.
    const bool transportError = reply->error() != QNetworkReply::NoError && status == 0;
    // Removes the lambdas that hold references into this frame before the reply is deleted later.
    reply->disconnect();
    reply->deleteLater();
    if (transportError) {
        AppLog::w(kUpdateTag, QStringLiteral("升级检查失败（忽略）"), error);
        co_return std::nullopt;
    }
    // Any other status, e.g. 304 or 500, gives none.
    if (status != 200) co_return std::nullopt;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    // Both a parse error and valid JSON that is an array or a scalar end here; the logged reason
    // tells which.
    if (!doc.isObject()) {
        AppLog::w(kUpdateTag, QStringLiteral("升级检查失败（忽略）"),
                  parseError.error != QJsonParseError::NoError ? parseError.errorString() : QStringLiteral("not a JSON object"));
        co_return std::nullopt;
    }
    const UpdateInfo info = UpdateInfo::fromJson(doc.object());
    AppLog::i(kUpdateTag, QStringLiteral("检查升级: 当前 v%1, 最新 %2, 需升级=%3, 强制=%4, 重要=%5")
                              .arg(QLatin1String(kAppVersion), info.latest, boolText(info.needUpdate), boolText(info.force),
                                   boolText(info.urgent)));
    co_return info;
}

QCoro::Task<ServerProbe> probeServer(QString baseUrl, Clock& clock, qint64 limitMs) {
    auto http = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(QUrl(baseUrl + QStringLiteral("/update-check?platform=desktop&version=") + QLatin1String(kAppVersion)));
    // A proxy or captive portal that redirects is not the service; say what answered instead.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = http->get(request);
    bool timedOut = false;
    // No header signal stops this timer, unlike in checkDesktopUpdate, so limitMs bounds the whole
    // exchange.
    std::unique_ptr<ClockTimer> limit = clock.once(limitMs, reply, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });
    if (!reply->isFinished()) co_await reply;
    limit.reset();
    ServerProbe probe;
    probe.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Redirects are not followed, so a 302 counts as answered with status 302.
    probe.answered = probe.status != 0 && !timedOut;
    const QByteArray body = reply->readAll();
    if (!probe.answered)
        probe.error = timedOut ? QStringLiteral("%1 秒内无应答").arg(limitMs / 1000.0, 0, 'g', 3) : reply->errorString();
    reply->disconnect();
    reply->deleteLater();
    if (probe.answered && probe.status == 200) {
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        // The needUpdate key marks the body as the service's own answer; a 200 page from a portal
        // lacks it.
        if (doc.isObject() && doc.object().contains(QLatin1String("needUpdate"))) {
            probe.isService = true;
            probe.info = UpdateInfo::fromJson(doc.object());
        }
    }
    co_return probe;
}

QString ServerProbe::summary() const {
    // Three outcomes in order: no answer, an answer that is not the service, or the service with
    // its latest version and whether this build needs an upgrade.
    if (!answered) return QStringLiteral("连接失败：") + error;
    if (!isService)
        return QStringLiteral("服务器有应答，但不像 Corvina 服务（HTTP %1%2）")
            .arg(status)
            .arg(status == 200 ? QStringLiteral("，不是升级检查的应答") : QString());
    QString line = QStringLiteral("连接成功：服务器已应答");
    if (!info.latest.isEmpty()) line += QStringLiteral("，最新版本 v") + info.latest;
    if (info.needUpdate) line += QStringLiteral("，本机需要升级");
    return line;
}

void openDownloadUrl(const QString& baseUrl, const QString& path) {
    // Plain concatenation: the path is appended exactly as given.
    const QString url = baseUrl + path;
    AppLog::i(kUpdateTag, QStringLiteral("打开下载地址: ") + url);
    // A failure to open is logged but not reported to the caller.
    if (const std::optional<QString> error = Platform::openInBrowser(url)) AppLog::e(kUpdateTag, QStringLiteral("打开下载地址失败"), *error);
}
