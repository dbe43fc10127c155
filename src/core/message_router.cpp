/*
 * Keeps handlers and lock policies keyed by message type, plus reserved types and the fixed set of
 * types the host itself sends; together these decide which payloads count as control messages.
 * parse turns a data-channel payload into a ControlMessage only for an accepted type. dispatch
 * asks the gate first, then runs the handler and catches any exception, so a failing message never
 * leaves the router. onTask wraps a coroutine handler so that it is started and left running.
 */
#include "core/message_router.h"

#include "core/app_log.h"
#include "core/async.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <exception>

namespace {
const QString kHost = QStringLiteral("host");

void logFailure(const QString& type, const QString& what) { AppLog::w(kHost, QStringLiteral("处理消息失败: ") + type, what); }
} // namespace

void MessageRouter::on(const QString& type, Handler handler, LockPolicy lock) {
    // A type that gets a handler leaves the reserved set, so it is no longer logged as
    // unsupported.
    m_reserved.remove(type);
    m_handlers.insert(type, std::move(handler));
    m_locks.insert(type, lock);
}

void MessageRouter::onTask(const QString& type, TaskHandler handler, LockPolicy lock) {
    on(
        type,
        [type, handler = std::move(handler)](const QString& clientId, const QJsonObject& message) {
            // The handler's task goes to detach together with an error callback; the type is
            // captured by value because the task can outlive this call.
            detach(handler(clientId, message), [type](const QString& error) { logFailure(type, error); });
        },
        lock);
}

void MessageRouter::reserve(const QStringList& types) {
    // Types that already have a handler are skipped, so reserving never hides a served type.
    for (const QString& t : types)
        if (!m_handlers.contains(t)) m_reserved.insert(t);
}

bool MessageRouter::accepts(const QString& type) const {
    return m_handlers.contains(type) || m_reserved.contains(type) || sentTypes().contains(type);
}

QStringList MessageRouter::acceptedTypes() const {
    QSet<QString> all = sentTypes();
    for (auto it = m_handlers.cbegin(); it != m_handlers.cend(); ++it) all.insert(it.key());
    all += m_reserved;
    return all.values();
}

void MessageRouter::dispatch(const QString& clientId, const ControlMessage& message) const {
    // With no gate set, every message goes through.
    if (m_gate && !m_gate(clientId, message.type)) return;
    const auto it = m_handlers.constFind(message.type);
    if (it == m_handlers.constEnd()) {
        // Types that are neither handled nor reserved, such as a sent type echoed back, are
        // dropped without a log line.
        if (m_reserved.contains(message.type))
            AppLog::i(kHost, QStringLiteral("暂不支持的消息: %1 [%2]").arg(message.type, clientId));
        return;
    }
    // Any exception from the handler, BadField included, is logged once under the message type and
    // ends only this message.
    try {
        (*it)(clientId, message.data);
    } catch (const std::exception& e) {
        logFailure(message.type, QString::fromUtf8(e.what()));
    } catch (...) {
        logFailure(message.type, QStringLiteral("unknown error"));
    }
}

std::optional<ControlMessage> MessageRouter::parse(const QVariant& data) const {
    QByteArray bytes;
    if (data.typeId() == QMetaType::QString) {
        const QString text = data.toString();
        // size() counts UTF-16 units, so a text can pass this check and still exceed the limit
        // once encoded: 600,000 Chinese characters become about 1.8 MB of UTF-8.
        if (text.size() > kMaxMessageBytes) return std::nullopt;
        bytes = text.toUtf8();
    } else if (data.typeId() == QMetaType::QByteArray) {
        bytes = data.toByteArray();
        // Binary messages are upload data unless they plainly open a JSON text.
        if (bytes.isEmpty() || (bytes.front() != '{' && bytes.front() != '[') || bytes.size() > kMaxMessageBytes) return std::nullopt;
        // Decoded with replacement, as text would be.
        bytes = QString::fromUtf8(bytes).toUtf8();
    } else {
        return std::nullopt;
    }
    // Checked again after encoding: the text path can grow, and the byte round trip turns each
    // invalid byte into a three-byte replacement character.
    if (bytes.size() > kMaxMessageBytes) return std::nullopt;
    QJsonParseError error{};
    // Qt's parser is iterative with a nesting limit, so hostile input cannot exhaust the stack.
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject obj = doc.object();
    const QJsonValue type = obj.value(QLatin1String("type"));
    // A missing or non-string type, or a type that is neither handled, reserved nor sent, gives
    // none for the whole payload.
    if (!type.isString() || !accepts(type.toString())) return std::nullopt;
    return ControlMessage{type.toString(), obj};
}

const QSet<QString>& MessageRouter::sentTypes() {
    // A function-local static, built once on the first call; C++ makes that initialisation
    // thread-safe.
    static const QSet<QString> types = {
        "file-list-result", "file-meta", "file-ack", "file-delete-result", "file:accept", "file:conflict",
        "file-mkdir-result", "stream-ready", "stream-error", "download:offset", "wall:list-result",
        "wall:poster-result", "thumb:result", "user:list-result", "user:share-result", "user:share-updated",
        "user:kick-result", "user:remove-result", "backup:info-result", "backup:dir-set-result",
        "backup:list-dirs-result", "file:progress",
    };
    return types;
}
