// A phone's control message as it arrives on a data channel (text or binary), through the
// router's parsing, gate and dispatch, to handlers that read it with the protocol's field
// readers and the models' readers, the way the areas' handlers do.
#include "fuzz_support.h"

#include "core/message_router.h"
#include "core/models.h"

#include <QJsonDocument>
#include <QVariant>

#include <QCoroTask>

namespace {

// Every field of the message through each reader; a field of the wrong kind ends the
// handler with BadField, which the router catches and logs.
void readEveryField(const QJsonObject& message) {
    for (auto it = message.begin(); it != message.end(); ++it) {
        const QByteArray key = it.key().toUtf8();
        (void)Json::text(it.value());
        (void)Json::integer(it.value());
        (void)Json::truncated(it.value());
        (void)Field::optionalText(message, key.constData());
        (void)Field::text(message, key.constData(), QStringLiteral("-"));
        (void)Field::textList(message, key.constData());
    }
}

MessageRouter& router() {
    static MessageRouter r = [] {
        MessageRouter router;
        router.on(QStringLiteral("file:list"), [](const QString&, const QJsonObject& m) { readEveryField(m); });
        router.on(QStringLiteral("user:share-create"), [](const QString&, const QJsonObject& m) {
            const ShareConfig share = ShareConfig::fromJson(m);
            (void)share.name();
            (void)share._canBind(Field::text(m, "deviceId"));
            (void)ShareConfig::filterPerms(Field::textList(m, "perms"));
            // What is stored must read back as the same share.
            const QByteArray stored = share.toJson().text();
            const ShareConfig again = ShareConfig::fromJson(QJsonDocument::fromJson(stored).object());
            FUZZ_CHECK(again.token == share.token && again.folder == share.folder && again.perms == share.perms);
        });
        router.on(QStringLiteral("auth:verify"), [](const QString&, const QJsonObject& m) {
            const HostUser user = HostUser::fromJson(m);
            (void)user.toJson().text();
            (void)Json::orderedText(user.storedFields());
            (void)user.displayName();
        });
        router.on(QStringLiteral("user:code-revoke"), [](const QString&, const QJsonObject& m) {
            if (const std::optional<ActCodeEntry> code = ActCodeEntry::fromJson(m)) {
                FUZZ_CHECK(!code->code.isEmpty());
                (void)Json::orderedText(code->fields());
                (void)code->syncJson();
                (void)code->expiredAt(Json::truncated(m.value(QLatin1String("now"))).value_or(0));
            }
        });
        // A coroutine handler: its failures are logged by the router like the others.
        router.onTask(QStringLiteral("file:download"), [](QString, QJsonObject m) -> QCoro::Task<> {
            const QString path = Field::text(m, "path");
            const std::optional<QString> token = Field::optionalText(m, "shareToken");
            const QStringList have = Field::textList(m, "have");
            (void)path;
            (void)token;
            (void)have;
            readEveryField(m);
            co_return;
        });
        router.reserve({QStringLiteral("file:search"), QStringLiteral("file:download")});
        router.setGate([](const QString&, const QString& type) { return type != QLatin1String("auth:verify-gated"); });
        return router;
    }();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzSetUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzzBytes(data, size);
    const MessageRouter& r = router();
    for (const QVariant& frame : {QVariant(bytes), QVariant(QString::fromUtf8(bytes))}) {
        if (const std::optional<ControlMessage> message = r.parse(frame)) {
            FUZZ_CHECK(r.accepts(message->type));
            r.dispatch(QStringLiteral("fuzz-phone"), *message);
        }
    }
    // The tolerant whole-text reader of the data files and the wire.
    if (const std::optional<QJsonValue> value = Json::parse(bytes)) (void)Json::valueText(*value);
    return 0;
}
