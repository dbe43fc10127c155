#pragma once

#include <QHash>
#include <QString>

class Clock;

// What one phone, or a crowd of them, may make the host do. The figures sit far above what a
// phone app does (a few control messages a second, a burst of a few hundred thumbnail requests
// when a picture folder opens, a handful of phones per household, a few dozen devices over the
// years) and low enough that a script holding a join code cannot starve the other phones, nor
// grow the host's memory or its users file without end.
namespace PeerLimits {
// Per phone: a burst of this many control messages, refilled at the rate below.
constexpr double kControlBurst = 1000;
constexpr double kControlPerSecond = 250;
// Peer connections held at once (each holds ports, buffers and threads' work).
constexpr int kMaxSessions = 64;
// Stored user records; past it the oldest record that holds nothing of value makes room.
constexpr int kMaxUsers = 500;
// A refused or dropped message is logged once per phone in this window.
constexpr qint64 kLogWindowMs = 10'000;
} // namespace PeerLimits

// Per-phone token buckets for control messages, on the injected clock.
class ControlThrottle {
public:
    explicit ControlThrottle(Clock& clock, double burst = PeerLimits::kControlBurst, double perSecond = PeerLimits::kControlPerSecond);

    // Whether the phone may have one more control message handled now. The first refusal of
    // each logging window is logged with the number refused in the window before.
    bool admit(const QString& clientId);
    // Once per phone and window: whether a refusal of this kind should be logged now.
    bool shouldLog(const QString& clientId, const QString& kind);
    void forget(const QString& clientId);

private:
    struct Bucket {
        double tokens = 0;
        qint64 refilledAt = 0;
        qint64 dropped = 0;
    };
    Clock& m_clock;
    double m_burst;
    double m_perSecond;
    QHash<QString, Bucket> m_buckets;
    QHash<QString, qint64> m_loggedAt;  // "{clientId}\n{kind}" → when last logged
};
