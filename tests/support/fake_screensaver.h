#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStringList>

// A session bus of the test's own (Debian's dbus-daemon) with a stand-in for the desktop's
// screensaver-inhibit service on it, recording each call: "Inhibit app reason -> cookie" and
// "UnInhibit cookie". The real desktop is never asked.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    // Without the service: a desktop whose bus has no screensaver on it.
    explicit FakeScreenSaver(bool withService = true);
    ~FakeScreenSaver() override;
    // Empty when the bus could not be started (no dbus-daemon).
    QString address() const { return m_address; }
    QStringList calls;
    // Cookies handed out and not given back.
    QList<uint> held;

public Q_SLOTS:
    uint Inhibit(const QString& application, const QString& reason);
    void UnInhibit(uint cookie);

private:
    QProcess m_daemon;
    QString m_address;
    QString m_connection;
    uint m_next = 40;
};
