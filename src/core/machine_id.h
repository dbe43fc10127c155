#pragma once

#include <QString>
#include <functional>
#include <optional>

// The PC's stable id, sent to the service server as `deviceId`.
class MachineId {
public:
    // Computed once per process, then returned from memory.
    static QString get();

    // The computation itself, with its sources injectable: the system id reader, the file
    // that keeps the fallback id, and the host name for the last resort.
    static QString compute(const std::function<std::optional<QString>()>& systemId, const QString& fallbackFile,
                           const QString& hostName);

    // Form 2: "M" + now in microseconds (base 36) + a random 0..16,777,214 (base 36).
    static QString newFallbackId();

    static void resetForTests();
};
