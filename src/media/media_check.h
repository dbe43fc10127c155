#pragma once

// The start-up check of the video player library. When the library is missing or broken,
// local playback is disabled for the rest of the run; the wall still works.
namespace MediaCheck {
void initVideoPlayer();
bool playerAvailable();
} // namespace MediaCheck
