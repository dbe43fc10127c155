#pragma once

#include "core/clock.h"
#include "core/models.h"

#include <QJsonObject>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

// The host state that the areas (users, codes, shares, lifecycle, files, ...) share. The
// controller owns the one instance; areas read and change it through their context.
struct HostModel {
    // ---- Connection ----
    HostState state = HostState::idle;
    QString pairCode;
    std::optional<QString> failureReason;
    // Set (even to "") while the server is in maintenance.
    std::optional<QString> maintenanceMessage;
    std::unique_ptr<ClockTimer> maintenanceRetryTimer;
    bool maintenanceRetrying = false;
    QString serverUrl = QStringLiteral("http://127.0.0.1:3000");
    bool returnToStart = false;

    // ---- Users and the administrator ---- (`users` keeps insertion order)
    std::vector<HostUser> users;
    std::optional<QString> adminDeviceId;
    // The administrator's phone number, only from files of older versions.
    std::optional<QString> adminPhone;
    QMap<QString, qint64> removedDevices;
    std::optional<QJsonObject> pendingAdminRequest;
    // Devices ever made administrator and not removed since, in the order they were granted.
    QStringList grantedDevices;

    // Sessions (client ids) that proved their user's connection password in this session.
    QSet<QString> verifiedClients;
    // Wrong "auth:verify" attempts per device (times), and devices denied without a check until then.
    QHash<QString, QList<qint64>> failedVerifies;
    QHash<QString, qint64> verifyBlockedUntil;

    // ---- Codes ---- (`actCodes` keeps insertion order)
    std::vector<ActCodeEntry> actCodes;
    QSet<QString> transferCodes;
    std::optional<QString> bootAdminCode;
    // When the server reported each code used (memory only): the server may report the code a
    // phone joins with before that phone's join arrives, and the join must still count it.
    QHash<QString, qint64> codeUsedReportedAt;

    // ---- Shares ---- (insertion order; each token once)
    std::vector<SharePtr> shares;

    // ---- Lookups ----
    HostUser* userOfDevice(const QString& deviceId);
    // The first user whose live client id is this one.
    HostUser* userOfClient(const QString& clientId);
    SharePtr shareOf(const QString& token) const;
    ActCodeEntry* actCodeOf(const QString& code);
    // The code as admission counts it: not older than its lifetime, and unused or reported
    // used by the server within the last five minutes. None otherwise.
    const ActCodeEntry* admissibleCode(const QString& code, qint64 nowMs);
    static constexpr qint64 kReportedUsedGraceMs = 300'000;
    bool hasAdmin() const { return adminDeviceId && !adminDeviceId->isEmpty(); }
    int onlineCount() const;
};
