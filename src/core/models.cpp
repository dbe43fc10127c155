#include "core/models.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

QString hostStateText(HostState state) {
    switch (state) {
    case HostState::idle: return QStringLiteral("HostState.idle");
    case HostState::registered: return QStringLiteral("HostState.registered");
    case HostState::peerConnected: return QStringLiteral("HostState.peerConnected");
    case HostState::offline: return QStringLiteral("HostState.offline");
    }
    return QStringLiteral("HostState.idle");
}

namespace Json {

QString text(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default: return {};
    }
}

std::optional<QString> stringOrNone(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

std::optional<qint64> integer(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<qint64> truncated(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(std::trunc(d));
}

QString compact(const QJsonObject& obj) { return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)); }

} // namespace Json
