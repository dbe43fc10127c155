#include "platform/display_awake.h"

#include <windows.h>

// The execution state belongs to the thread that set it: the event loop's, where the player lives.
struct DisplayAwake::Impl {};

DisplayAwake::DisplayAwake(QString, QString, QObject* parent) : QObject(parent), m_impl(std::make_shared<Impl>()) {}

DisplayAwake::~DisplayAwake() { setHeld(false); }

void DisplayAwake::setHeld(bool held) {
    if (held == m_held) return;
    m_held = held;
    SetThreadExecutionState(held ? (ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
}
