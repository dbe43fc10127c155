#pragma once

#include "core/ordered_json.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Where every area's messages to the phones go, in call order per phone; a message for a phone
// without an open channel is dropped without a word. The phones' sessions are the one real
// outbox; areas are handed it, never the sessions themselves.
class Outbox {
public:
    virtual ~Outbox() = default;
    virtual void send(const QString& clientId, const QJsonObject& message) = 0;
    // A message whose compact JSON text is built already (large listings are serialised on a
    // worker), sent as it is.
    virtual void sendText(const QString& clientId, const QByteArray& json) = 0;
    // Fields in their declared order, as some phones read them.
    void send(const QString& clientId, const OrderedJson& message) { sendText(clientId, message.text()); }
};
