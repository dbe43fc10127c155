#pragma once

#include "core/app_log.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Points every profile and settings variable at a fresh temporary folder for one test, and
// puts the previous values back afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return m_dir.path(); }
    QString file(const QString& relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

// Collects the lines logged while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    QStringList matching(const QString& needle) const;
    bool contains(const QString& needle) const { return !matching(needle).isEmpty(); }

private:
    int m_id;
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// Runs the event loop until `done` is true or `timeoutMs` passed; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Runs a coroutine to completion on the event loop (bounded by `timeoutMs`).
bool runTask(QCoro::Task<> task, int timeoutMs = 10000);
