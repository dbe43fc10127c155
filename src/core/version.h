#pragma once

// The one version text the program names itself by: log prefix, window title, server messages.
inline constexpr const char* kAppVersion = "1.2";
inline constexpr const char* kWindowTitle = "CorvinaNAS v1.2";
