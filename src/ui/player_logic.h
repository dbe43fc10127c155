#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class ClockTimer;

// The local player's rules without widgets or player: time texts, the rate cycle, the volume
// button and the timer that hides the bars.
namespace PlayerRules {
// "--:--" for an unknown duration; "mm:ss" under an hour; "h:mm:ss" from an hour on.
QString fmt(std::optional<qint64> ms);
// "{position} / {duration}", an unknown position counting as 0.
QString timeText(std::optional<qint64> positionMs, std::optional<qint64> durationMs);
// 0.5 → 1.0 → 1.25 → 1.5 → 2.0 → 0.5; a rate not in the cycle goes to 0.5.
double nextRate(double rate);
// "0.5x", "1.0x", "1.25x": the shortest decimal form with at least one decimal.
QString rateLabel(double rate);
// The volume button: mutes when above 0, else sets 100.
int volumeAfterButton(int volume);
// The position slider's range and value: at least 1 wide, the value held inside it.
struct SliderState {
    int maximum = 1;
    int value = 0;
};
SliderState slider(std::optional<qint64> positionMs, std::optional<qint64> durationMs);
} // namespace PlayerRules

// The bars' visibility with the 3-second hide timer (`_scheduleHide`), on an injectable clock:
// a tap toggles them and restarts the timer; the timer hides them only while still visible.
class ControlsHider : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kHideAfterMs = 3000;
    explicit ControlsHider(Clock& clock, QObject* parent = nullptr);
    ~ControlsHider() override;

    bool visible() const { return m_visible; }
    // Cancels the running timer; when the controls are visible, starts a new one.
    void scheduleHide();
    void toggle();
    void stop();
    bool timerRunning() const;

Q_SIGNALS:
    void visibleChanged(bool visible);

private:
    void setVisible(bool visible);
    std::unique_ptr<ClockTimer> m_timer;
    bool m_visible = true;
};
