#pragma once

#include <optional>
#include <string>
#include <vector>

// Plain POSIX/Linux calls, kept free of Qt.
namespace linuxapi {
std::string selfExecutable();
std::optional<std::string> readMachineId();
std::string hostName();

// The mount points of real disks in the text of /proc/self/mounts, sorted and without
// duplicates: block devices under /dev (not loop images), outside the system's own trees
// (/proc, /sys, /dev, /run except /run/media, /boot, /snap). "/" is left to the caller.
std::vector<std::string> realDiskMountPoints(const std::string& mountsText);
// The device mounted at `mountPoint` (the last mount wins), "" when none.
std::string mountDevice(const std::string& mountsText, const std::string& mountPoint);
// /proc/self/mounts writes space, tab, newline and backslash as octal escapes.
std::string unescapeMountField(const std::string& field);

// The video player library (libmpv) through the dynamic loader, so the program runs without
// it. Tries `names` in order; `loaded` is the first one the loader opened and that has the
// player API, "" when none did. With `initialise`, one player is created, initialised and
// destroyed through it; `error` then says what failed.
struct MpvProbe {
    std::string loaded;
    std::optional<std::string> error;
};
MpvProbe probeMpv(const std::vector<std::string>& names, bool initialise);
// A symbol of the first of `names` that loads and has the player API (opened once, never
// closed); nullptr when none loads or the symbol is missing.
void* mpvSymbol(const std::vector<std::string>& names, const char* symbol);
} // namespace linuxapi
