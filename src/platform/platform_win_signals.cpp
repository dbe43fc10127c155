#include "platform/platform.h"

namespace Platform {

// Windows ends a windowed program through its window messages (WM_CLOSE, WM_ENDSESSION),
// which Qt already delivers as events.
void onTerminationRequest(QObject*, std::function<void()>) {}

// The self-test child is short-lived and ends on its own time limit.
void endWithParent() {}

} // namespace Platform
