/*
 * Starts a private session bus daemon, reads the bus address it prints, and can export this object
 * on that bus as the screensaver service. Inhibit and UnInhibit calls that arrive over the bus are
 * then recorded in calls and held. Any failure leaves the address empty, which is how tests learn
 * that no bus is available. The destructor unregisters the object and disconnects before killing
 * the daemon.
 */
#include "fake_screensaver.h"

#include <QStandardPaths>

FakeScreenSaver::FakeScreenSaver(bool withService) {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) return;
    m_daemon.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                            QStringLiteral("--address=unix:tmpdir=/tmp")});
    if (!m_daemon.waitForStarted(5000)) return;
    // Waits up to 50 rounds of 100 ms for the address line that --print-address=1 writes to
    // standard output.
    for (int i = 0; i < 50 && !m_daemon.canReadLine(); ++i) m_daemon.waitForReadyRead(100);
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (m_address.isEmpty() || !withService) return;
    // The connection name embeds this object's address, so two instances in one process use
    // different names.
    m_connection = QStringLiteral("fake-screensaver-") + QString::number(reinterpret_cast<quintptr>(this));
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_connection);
    if (!bus.isConnected() || !bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver")) ||
        !bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), this, QDBusConnection::ExportAllSlots))
        m_address.clear();
}

FakeScreenSaver::~FakeScreenSaver() {
    if (!m_connection.isEmpty()) {
        QDBusConnection(m_connection).unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
        QDBusConnection::disconnectFromBus(m_connection);
    }
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(3000);
    }
}

uint FakeScreenSaver::Inhibit(const QString& application, const QString& reason) {
    // m_next starts at 40 and is incremented before use, so the first cookie is 41, the next 42.
    const uint cookie = ++m_next;
    calls << QStringLiteral("Inhibit %1 %2 -> %3").arg(application, reason).arg(cookie);
    held << cookie;
    return cookie;
}

void FakeScreenSaver::UnInhibit(uint cookie) {
    calls << QStringLiteral("UnInhibit %1").arg(cookie);
    // A cookie that was never handed out is still recorded, but changes nothing in held.
    held.removeAll(cookie);
}
