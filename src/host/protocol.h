#pragma once

#include "core/models.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariant>
#include <optional>

// The data-channel envelope: one JSON object with a known string "type".
namespace Protocol {

// Types the host acts on (the dispatch table).
const QSet<QString>& handledTypes();
// Every type the host accepts: the handled ones and those it only sends itself.
const QSet<QString>& knownTypes();

std::optional<ControlMessage> parseJson(const QString& text);
// Text: parsed as JSON. Bytes: parsed only when they start with "{" or "[", decoded as UTF-8
// with replacement. Anything else: none.
std::optional<ControlMessage> tryParseControlMessage(const QVariant& data);

} // namespace Protocol
