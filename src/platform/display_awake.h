#pragma once

#include <QObject>
#include <QString>

#include <memory>

// Keeps the display on (no screensaver, no display sleep) while held, for a video playing on this PC:
// the desktop's screensaver-inhibit service (org.freedesktop.ScreenSaver on the session bus) on Linux,
// the thread's execution state on Windows. Never blocks: the bus is asked asynchronously, and a hold
// released before the desktop answered is given back as soon as the answer comes. A desktop without
// the service keeps its own rules; the player plays all the same.
class DisplayAwake : public QObject {
    Q_OBJECT
public:
    // `busAddress`: the session bus to ask; the user's own when empty (tests give a bus of their own).
    explicit DisplayAwake(QString reason, QString busAddress = {}, QObject* parent = nullptr);
    ~DisplayAwake() override;

    void setHeld(bool held);
    bool held() const { return m_held; }

    struct Impl;

Q_SIGNALS:
    // The desktop refused or did not answer; the display follows its own rules meanwhile.
    void failed(const QString& error);

private:
    bool m_held = false;
    // Shared with an answer still on its way, which may arrive after this object is gone.
    std::shared_ptr<Impl> m_impl;
};
