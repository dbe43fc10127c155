#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

class Clock;

// One download or upload as the history keeps it.
struct TransferItem {
    QString id;
    QString fileName;
    QString direction = QStringLiteral("download");  // "upload" or "download"
    qint64 total = 0;
    qint64 transferred = 0;
    QString status = QStringLiteral("transferring");  // "transferring", "done" or "error"
    QString speed;
    QDateTime startTime;
    QString clientName;
    QString clientId;
    QString connType;
    std::optional<QDateTime> endTime;
    std::optional<QString> requestId;

    bool operator==(const TransferItem&) const = default;

    double progress() const;
    // The end time comes from `clock` and is kept from the first call on.
    void finish(const Clock& clock, const QString& status, const QString& connType = {});

    QJsonObject toJson() const;
    // The compact JSON text with the keys in the history file's order.
    QByteArray toJsonText() const;
    static TransferItem fromJson(const QJsonObject& json);

    // ISO 8601 local time without zone: milliseconds always, microseconds only when not zero.
    static QString isoLocal(const QDateTime& time, int microsecondsBeyondMs = 0);
};
