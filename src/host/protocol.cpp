/*
 * Recognises data-channel control messages: the input must decode to a JSON object whose string
 * "type" is in the known set, otherwise no message results. The handled set feeds dispatch, and
 * the known set adds the reply types the host sends itself, so those also parse. Both sets are
 * built once, on first use, as function-local statics.
 */
#include "host/protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace Protocol {

const QSet<QString>& handledTypes() {
    static const QSet<QString> types = {
        "file:list", "file:delete", "file:mkdir", "file:download", "download:seek", "recv-error", "recv-stats",
        "file:upload", "file:conflict-resolve", "file-complete", "backup:info", "backup:dir-set", "backup:list-dirs",
        "backup:mkdir", "file:stream", "file:stream-stop", "thumb:req", "wall:list", "wall:poster", "wall:play",
        "wall:download", "wall:rescrape", "client:diag", "user:list", "user:kick", "user:remove", "user:claim-admin",
        "user:create-code", "user:revoke-code", "auth:verify", "auth:change-pwd", "user:create-share",
        "user:remove-share", "user:update-share", "user:attach-share", "user:power", "user:auto-login",
    };
    return types;
}

const QSet<QString>& knownTypes() {
    static const QSet<QString> types = [] {
        // The known set is built on top of the handled set, so every handled type also parses.
        QSet<QString> all = handledTypes();
        all += QSet<QString>{
            "file-list-result", "file-meta", "file-ack", "file-delete-result", "file:accept", "file:conflict",
            "file-mkdir-result", "stream-ready", "stream-error", "download:offset", "wall:list-result",
            "wall:poster-result", "thumb:result", "user:list-result", "user:share-result", "user:share-updated",
            "user:kick-result", "user:remove-result", "backup:info-result", "backup:dir-set-result",
            "backup:list-dirs-result", "file:progress",
        };
        return all;
    }();
    return types;
}

std::optional<ControlMessage> parseJson(const QString& text) {
    QJsonParseError error{};
    // Qt's parser is iterative with a nesting limit, so hostile input cannot exhaust the stack.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Arrays and scalars give no message, just like malformed JSON.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject obj = doc.object();
    const QJsonValue type = obj.value(QLatin1String("type"));
    // A missing, non-string or unlisted type gives no message, so unknown kinds never reach
    // dispatch.
    if (!type.isString() || !knownTypes().contains(type.toString())) return std::nullopt;
    return ControlMessage{type.toString(), obj};
}

std::optional<ControlMessage> tryParseControlMessage(const QVariant& data) {
    if (data.typeId() == QMetaType::QString) return parseJson(data.toString());
    if (data.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = data.toByteArray();
        // The first-byte check rejects most binary payloads cheaply; "[" passes it, but parseJson
        // then refuses the array because it is not an object.
        if (bytes.isEmpty() || (bytes.front() != '{' && bytes.front() != '[')) return std::nullopt;
        return parseJson(QString::fromUtf8(bytes));
    }
    // Any other variant type, including an invalid one, gives none.
    return std::nullopt;
}

} // namespace Protocol
