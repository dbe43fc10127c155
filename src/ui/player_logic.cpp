/*
 * Holds the player's widget-free rules as free functions, plus ControlsHider, which pairs a
 * visibility flag with a single-shot timer from an injected Clock. A toggle flips visibility and
 * restarts the timer, and the timeout hides the bars only if they are still shown.
 */
#include "ui/player_logic.h"

#include "core/clock.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace PlayerRules {

namespace {
// The order is the cycle nextRate walks; its index wraps from the last entry to the first.
constexpr double kRates[] = {0.5, 1.0, 1.25, 1.5, 2.0};
QString two(qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }
} // namespace

QString fmt(std::optional<qint64> ms) {
    if (!ms) return QStringLiteral("--:--");
    // Negative times clamp to 0 and are truncated to whole seconds; e.g. 3 725 000 ms gives 3725
    // s, so h=1, m=2, s=5, and the text is "1:02:05".
    const qint64 total = std::max<qint64>(0, *ms) / 1000;
    const qint64 h = total / 3600, m = total % 3600 / 60, s = total % 60;
    // Hours are not zero-padded; minutes and seconds always have two digits.
    if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(two(m), two(s));
    return two(m) + QLatin1Char(':') + two(s);
}

QString timeText(std::optional<qint64> positionMs, std::optional<qint64> durationMs) {
    return fmt(positionMs.value_or(0)) + QStringLiteral(" / ") + fmt(durationMs);
}

double nextRate(double rate) {
    constexpr int n = int(std::size(kRates));
    for (int i = 0; i < n; ++i)
        if (std::abs(kRates[i] - rate) < 1e-9) return kRates[(i + 1) % n];
    return kRates[0];
}

QString rateLabel(double rate) {
    // 'g' drops trailing zeros, so 1.0 becomes "1" and is extended to "1.0" below; 1.25 stays
    // "1.25".
    QString text = QString::number(rate, 'g', 6);
    if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text + QLatin1Char('x');
}

int volumeAfterButton(int volume) { return volume > 0 ? 0 : 100; }

SliderState slider(std::optional<qint64> positionMs, std::optional<qint64> durationMs) {
    SliderState s;
    // An unknown or zero duration gives a maximum of 1; durations past the int range are capped so
    // the cast cannot wrap.
    s.maximum = int(std::clamp<qint64>(durationMs.value_or(0), 1, std::numeric_limits<int>::max()));
    // e.g. position 5000 with duration 3000 gives value 3000; an unknown position gives 0.
    s.value = int(std::clamp<qint64>(positionMs.value_or(0), 0, s.maximum));
    return s;
}

} // namespace PlayerRules

ControlsHider::ControlsHider(Clock& clock, QObject* parent) : QObject(parent), m_timer(clock.createTimer()) {
    m_timer->setSingleShot(true);
    connect(m_timer.get(), &ClockTimer::timeout, this, [this] {
        // The guard skips the change signal if the bars were already hidden by a toggle.
        if (m_visible) setVisible(false);
    });
}

ControlsHider::~ControlsHider() = default;

void ControlsHider::scheduleHide() {
    m_timer->stop();
    // With the bars hidden this only cancels the timer.
    if (m_visible) m_timer->start(kHideAfterMs);
}

void ControlsHider::toggle() {
    setVisible(!m_visible);
    scheduleHide();
}

void ControlsHider::stop() { m_timer->stop(); }

bool ControlsHider::timerRunning() const { return m_timer->isActive(); }

void ControlsHider::setVisible(bool visible) {
    // Setting the same value emits nothing, so listeners see only real changes.
    if (m_visible == visible) return;
    m_visible = visible;
    Q_EMIT visibleChanged(visible);
}
