#pragma once

#include <optional>
#include <string>

// Plain POSIX/Linux calls, kept free of Qt.
namespace linuxapi {
std::string selfExecutable();
std::optional<std::string> readMachineId();
std::string hostName();
} // namespace linuxapi
