#include "platform/display_awake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QUuid>

#include <optional>

namespace {
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
} // namespace

struct DisplayAwake::Impl {
    QDBusConnection bus{QString()};
    QString reason;
    // Whether the display should be kept on now: an answer that comes after a release is given back.
    bool wanted = false;
    bool asking = false;
    // The desktop's cookie for the inhibition in force, once it answered.
    std::optional<uint> cookie;

    void release() {
        if (!cookie) return;
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
        message << *cookie;
        bus.send(message);
        cookie.reset();
    }
};

DisplayAwake::DisplayAwake(QString reason, QString busAddress, QObject* parent) : QObject(parent), m_impl(std::make_shared<Impl>()) {
    m_impl->reason = std::move(reason);
    m_impl->bus = busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                       : QDBusConnection::connectToBus(busAddress, QStringLiteral("mirohost-awake-") +
                                                                                       QUuid::createUuid().toString(QUuid::WithoutBraces));
}

// A bus of its own stays connected: a release sent just before a disconnect could be lost.
DisplayAwake::~DisplayAwake() { setHeld(false); }

void DisplayAwake::setHeld(bool held) {
    if (held == m_held) return;
    m_held = held;
    const std::shared_ptr<Impl> d = m_impl;
    d->wanted = held;
    if (!d->bus.isConnected()) return;
    if (!held) {
        d->release();
        return;
    }
    if (d->cookie || d->asking) return;
    QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
    ask << QStringLiteral("mirohost") << d->reason;
    d->asking = true;
    auto* watcher = new QDBusPendingCallWatcher(d->bus.asyncCall(ask, 5000));
    QPointer<DisplayAwake> self(this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [d, self](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        d->asking = false;
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            if (self) Q_EMIT self->failed(reply.error().message());
            return;
        }
        d->cookie = reply.value();
        if (!d->wanted) d->release();
    });
}
