#pragma once

#include "core/models.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

#include <QCoroTask>

// Routes the phones' control messages to the area that serves each type. Every area
// registers its own handlers, so a new message type is added in the area's own file; the
// list of types the host accepts is derived from what is registered here.
//
// A handler that meets a field of the wrong kind (Field:: readers throw BadField) or fails
// otherwise ends that message only: the failure is logged here, once, as
// "处理消息失败: {type}", and the phone gets no answer, as with any handler that fails
// part-way. Coroutine handlers are started and not awaited; their failures are logged the
// same way.
class MessageRouter {
public:
    using Handler = std::function<void(const QString& clientId, const QJsonObject& message)>;
    using TaskHandler = std::function<QCoro::Task<>(QString clientId, QJsonObject message)>;

    // What a message may do while its sender's session is locked (its user has a connection
    // password the phone has not proved yet). Each area says it for the types it registers.
    enum class LockPolicy {
        blocked,           // ignored (the gate logs it once per phone and type): the default
        refusedByHandler,  // handled: the handler sees a session without any rights and answers its refusal
        allowed,           // handled as for any session: proving the password, diagnostics, delivery reports
    };

    // One handler per type; registering a type again replaces its handler and its policy.
    void on(const QString& type, Handler handler, LockPolicy lock = LockPolicy::blocked);
    void onTask(const QString& type, TaskHandler handler, LockPolicy lock = LockPolicy::blocked);
    LockPolicy lockPolicy(const QString& type) const { return m_locks.value(type, LockPolicy::blocked); }
    // Types phones send that no area of this build serves: they are accepted as control
    // messages (never taken for upload data), logged as not supported and left unanswered.
    void reserve(const QStringList& types);

    bool handles(const QString& type) const { return m_handlers.contains(type); }
    // A control message of this type is accepted: served, reserved, or one the host sends.
    bool accepts(const QString& type) const;
    // Every type accepted as a control message, in no particular order.
    QStringList acceptedTypes() const;

    // Consulted before every handler: false leaves the message to the gate (it refused it).
    using Gate = std::function<bool(const QString& clientId, const QString& type)>;
    void setGate(Gate gate) { m_gate = std::move(gate); }

    void dispatch(const QString& clientId, const ControlMessage& message) const;
    // Text or bytes from a data channel as a control message of an accepted type, or none.
    std::optional<ControlMessage> parse(const QVariant& data) const;
    // Longer texts are never parsed: no control message comes near it, and parsing a phone's
    // megabytes would hold up every other phone.
    static constexpr qsizetype kMaxMessageBytes = 1 << 20;

    // Types only the host sends; a phone echoing one back is ignored, not taken for data.
    static const QSet<QString>& sentTypes();

private:
    QHash<QString, Handler> m_handlers;
    QHash<QString, LockPolicy> m_locks;
    QSet<QString> m_reserved;
    Gate m_gate;
};
