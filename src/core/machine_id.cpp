/*
 * Gives the PC one id per process. It tries the platform's machine id first, then an id kept in a
 * fallback file, and last "H-" plus the host name. get() keeps the first result under a mutex, so
 * callers on several threads compute it once; resetForTests clears it.
 */
#include "core/machine_id.h"

#include "core/file_table.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <mutex>

namespace {
std::mutex g_mutex;
std::optional<QString> g_cached;
} // namespace

QString MachineId::newFallbackId() {
    const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
    // The clock has millisecond resolution, so the micros value always ends in three zeros.
    const quint32 random = QRandomGenerator::system()->bounded(16'777'215u);
    // The two base-36 numbers are joined without a separator, so the id's length varies with their
    // sizes.
    return QStringLiteral("M") + QString::number(micros, 36) + QString::number(random, 36);
}

QString MachineId::compute(const std::function<std::optional<QString>()>& systemId, const QString& fallbackFile,
                           const QString& hostName) {
    if (systemId) {
        if (auto id = systemId(); id && !id->isEmpty()) return *id;
    }
    // The fallback file is used only when its folder can be made. An existing non-empty file wins;
    // otherwise a new id is written, and it is returned only if the commit succeeds.
    if (!fallbackFile.isEmpty() && QDir().mkpath(QFileInfo(fallbackFile).absolutePath())) {
        QFile existing(fallbackFile);
        if (existing.exists() && existing.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(existing.readAll()).trimmed();
            if (!text.isEmpty()) return text;
        }
        const QString fresh = newFallbackId();
        QSaveFile out(fallbackFile);
        if (out.open(QIODevice::WriteOnly) && out.write(fresh.toUtf8()) >= 0 && out.commit()) return fresh;
    }
    return QStringLiteral("H-") + hostName;
}

QString MachineId::get() {
    std::lock_guard lock(g_mutex);
    if (!g_cached) g_cached = compute(&Platform::machineGuid, FileTable::machineIdFile(), Platform::hostName());
    return *g_cached;
}

void MachineId::resetForTests() {
    std::lock_guard lock(g_mutex);
    g_cached.reset();
}
