#pragma once

#include "core/app_log.h"
#include "core/file_queue.h"
#include "core/models.h"

#include <QJsonValue>
#include <QString>

#include <optional>

// The content of the host's data file at `path` as JSON: none when the file does not exist
// (nothing changes) or cannot be read or parsed (logged as `failure`, tag "host"; memory
// stays as it was). A value of the wrong kind is returned as it is: the caller skips it.
// A file that cannot be parsed is copied to "{path}.damaged" first: the next save replaces
// it, and what it held may still be worth recovering by hand.
inline std::optional<QJsonValue> dataFileJson(FileQueue& queue, const QString& path, const FileQueue::ReadResult& file,
                                              const QString& failure) {
    if (!file.exists) return std::nullopt;
    if (file.error) {
        AppLog::w(QStringLiteral("host"), failure, *file.error);
        return std::nullopt;
    }
    QString error;
    std::optional<QJsonValue> value = Json::parse(file.bytes, &error);
    if (!value) {
        AppLog::w(QStringLiteral("host"), failure, error);
        const QString copy = path + QStringLiteral(".damaged");
        queue.write(copy, file.bytes);
        AppLog::w(QStringLiteral("host"), QStringLiteral("已保留损坏文件的副本: ") + copy);
    }
    return value;
}
