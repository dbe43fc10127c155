/*
 * Throttles each phone's control messages with a token bucket and limits logging to one line per
 * phone, kind and window, both timed by the injected clock. A bucket is created full on a phone's
 * first message and, like its log entries, is kept until forget removes it.
 */
#include "host/peer_limits.h"

#include "core/app_log.h"
#include "core/clock.h"

#include <algorithm>

ControlThrottle::ControlThrottle(Clock& clock, double burst, double perSecond) : m_clock(clock), m_burst(burst), m_perSecond(perSecond) {}

bool ControlThrottle::admit(const QString& clientId) {
    const qint64 now = m_clock.nowMs();
    auto it = m_buckets.find(clientId);
    if (it == m_buckets.end()) it = m_buckets.insert(clientId, Bucket{m_burst, now, 0});
    Bucket& b = *it;
    // A clock set back refills nothing rather than taking tokens away.
    const qint64 elapsed = std::max<qint64>(0, now - b.refilledAt);
    // Example with the defaults: a bucket at 0 tokens regains 2.5 tokens after 10 ms, and is
    // capped at 1000.
    b.tokens = std::min(m_burst, b.tokens + static_cast<double>(elapsed) * m_perSecond / 1000.0);
    b.refilledAt = now;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
    }
    ++b.dropped;
    if (shouldLog(clientId, QStringLiteral("flood"))) {
        AppLog::w(QStringLiteral("host"), QStringLiteral("控制消息过于频繁，已丢弃（%1 条）[%2]").arg(b.dropped).arg(clientId));
        // The drop count resets only when it is logged, so the next log line reports every refusal
        // since the last one.
        b.dropped = 0;
    }
    return false;
}

bool ControlThrottle::shouldLog(const QString& clientId, const QString& kind) {
    const qint64 now = m_clock.nowMs();
    const QString key = clientId + QLatin1Char('\n') + kind;
    const auto it = m_loggedAt.constFind(key);
    // A timestamp in the future, after the clock was set back, does not suppress logging; it is
    // replaced by now.
    if (it != m_loggedAt.constEnd() && now - *it < PeerLimits::kLogWindowMs && now >= *it) return false;
    m_loggedAt.insert(key, now);
    return true;
}

void ControlThrottle::forget(const QString& clientId) {
    m_buckets.remove(clientId);
    const QString prefix = clientId + QLatin1Char('\n');
    // The newline in the prefix keeps client "ab" from also removing the entries of client "abc".
    m_loggedAt.removeIf([&](const auto& entry) { return entry.key().startsWith(prefix); });
}
