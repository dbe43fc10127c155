#pragma once

#include "core/app_log.h"
#include "core/file_queue.h"
#include "core/models.h"

#include <QJsonValue>
#include <QString>

#include <optional>

// The content of one of the host's data files as JSON: none when the file does not exist
// (nothing changes) or cannot be read or parsed (logged as `failure`, tag "host"; memory
// stays as it was). A value of the wrong kind is returned as it is: the caller skips it.
inline std::optional<QJsonValue> dataFileJson(const FileQueue::ReadResult& file, const QString& failure) {
    if (!file.exists) return std::nullopt;
    if (file.error) {
        AppLog::w(QStringLiteral("host"), failure, *file.error);
        return std::nullopt;
    }
    QString error;
    std::optional<QJsonValue> value = Json::parse(file.bytes, &error);
    if (!value) AppLog::w(QStringLiteral("host"), failure, error);
    return value;
}
