#pragma once

// The start-up check of the video player library. When the library is missing or broken,
// local playback is disabled for the rest of the run; the wall still works.
#include "platform/platform.h"

#include <functional>
#include <optional>

namespace MediaCheck {
void initVideoPlayer();
// The same decision on a given look for the library and a given start of one player (the text of its failure).
void initVideoPlayer(const Platform::PlayerLibraryCheck& check, const std::function<std::optional<QString>()>& start);
bool playerAvailable();
} // namespace MediaCheck
