#pragma once

// The check of the video player library, made once: at the first question whether videos can play
// here, unless made earlier. When the library is missing or broken, local playback is disabled for
// the rest of the run; the wall still works.
#include "platform/platform.h"

#include <functional>
#include <optional>

namespace MediaCheck {
void initVideoPlayer();
// The same decision on a given look for the library and a given start of one player (the text of its failure).
void initVideoPlayer(const Platform::PlayerLibraryCheck& check, const std::function<std::optional<QString>()>& start);
bool playerAvailable();
} // namespace MediaCheck
