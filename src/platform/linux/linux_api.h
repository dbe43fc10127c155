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
} // namespace linuxapi
