/*
 * Linux facts without Qt: the running executable from /proc/self/exe, the machine id, the host
 * name, disk mount points and devices, and loading libmpv at run time. The mount functions take
 * the text of a mounts table rather than reading it, and both go through parseMounts and
 * unescapeMountField. probeMpv opens the library to test it or to try one player. mpvSymbol keeps
 * a single handle for the process and resolves symbols from it.
 */
#include "platform/linux/linux_api.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace linuxapi {

std::string selfExecutable() {
    char buf[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the string is built from the returned length; a
    // failure gives "".
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> readMachineId() {
    // /etc/machine-id is tried first, then the D-Bus copy, reading only the first line; an empty
    // line falls through to the next file.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string line;
        if (in && std::getline(in, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\n')) line.pop_back();
            if (!line.empty()) return line;
        }
    }
    return std::nullopt;
}

std::string hostName() {
    char buf[256] = {};
    // The buffer is zeroed and one byte is held back, so it ends in NUL whatever gethostname
    // writes; a failure gives "localhost".
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

namespace {
struct MountLine {
    std::string device;
    std::string point;
};

std::vector<MountLine> parseMounts(const std::string& text) {
    std::vector<MountLine> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, point;
        // Only the first two whitespace-separated fields are used, and shorter lines are skipped;
        // spaces inside fields arrive escaped, so the split comes before unescaping.
        if (!(fields >> device >> point)) continue;
        out.push_back({unescapeMountField(device), unescapeMountField(point)});
    }
    return out;
}

bool under(const std::string& path, const std::string& tree) {
    // Tests path components, not text: "/run" and "/run/media/x" are under "/run", but "/runx" is
    // not.
    return path == tree || (path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 && path[tree.size()] == '/');
}
} // namespace

std::string unescapeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three characters after the backslash, all octal digits: "\040" becomes a space
        // (octal 40 is 32). Anything else, including a short tail, is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<std::string> realDiskMountPoints(const std::string& mountsText) {
    std::vector<std::string> out;
    for (const MountLine& m : parseMounts(mountsText)) {
        // Requires a /dev/ device that is not a loop device, so tmpfs, proc and loop-mounted
        // images drop out.
        if (m.device.rfind("/dev/", 0) != 0 || m.device.rfind("/dev/loop", 0) == 0) continue;
        if (m.point.empty() || m.point[0] != '/' || m.point == "/") continue;
        bool system = false;
        for (const char* tree : {"/proc", "/sys", "/dev", "/boot", "/snap"}) system = system || under(m.point, tree);
        // /run counts as a system tree, apart from removable media under /run/media.
        if (under(m.point, "/run") && !under(m.point, "/run/media")) system = true;
        if (system) continue;
        out.push_back(m.point);
    }
    std::sort(out.begin(), out.end());
    // Sorting first lets unique drop a point that appears on several lines.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string mountDevice(const std::string& mountsText, const std::string& mountPoint) {
    std::string device;
    for (const MountLine& m : parseMounts(mountsText))
        if (m.point == mountPoint) device = m.device;
    return device;
}

} // namespace linuxapi

#include <clocale>
#include <dlfcn.h>

namespace linuxapi {

// Without `initialise` the handle is closed at once, and RTLD_NODELETE keeps the library mapped
// all the same.
MpvProbe probeMpv(const std::vector<std::string>& names, bool initialise) {
    MpvProbe out;
    void* handle = nullptr;
    for (const std::string& name : names) {
        // Never unmapped, even after dlclose: the player library's dependencies set up state
        // of their own as they load (image and font caches) that an unload would strand.
        handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) continue;
        if (::dlsym(handle, "mpv_create")) {
            out.loaded = name;
            break;
        }
        ::dlclose(handle);
        handle = nullptr;
    }
    if (!handle) {
        out.error = "no player library";
        return out;
    }
    if (!initialise) {
        ::dlclose(handle);
        return out;
    }
    using Create = void* (*)();
    using Initialize = int (*)(void*);
    using Destroy = void (*)(void*);
    using ErrorString = const char* (*)(int);
    const auto create = reinterpret_cast<Create>(::dlsym(handle, "mpv_create"));
    const auto initializeFn = reinterpret_cast<Initialize>(::dlsym(handle, "mpv_initialize"));
    const auto destroy = reinterpret_cast<Destroy>(::dlsym(handle, "mpv_terminate_destroy"));
    const auto errorString = reinterpret_cast<ErrorString>(::dlsym(handle, "mpv_error_string"));
    // mpv_create is already known to exist; mpv_error_string is optional and only improves the
    // message.
    if (!initializeFn || !destroy) {
        out.error = out.loaded + ": mpv_initialize or mpv_terminate_destroy missing";
        ::dlclose(handle);
        return out;
    }
    // libmpv refuses to start unless numbers are formatted the C way.
    std::setlocale(LC_NUMERIC, "C");
    // The C numeric locale set above stays in force for the whole process after this returns.
    void* player = create();
    if (!player) {
        out.error = "mpv_create failed";
        ::dlclose(handle);
        return out;
    }
    const int code = initializeFn(player);
    // The player is destroyed straight after the attempt; only the result code is kept.
    destroy(player);
    if (code < 0) {
        const char* text = errorString ? errorString(code) : nullptr;
        // For example "mpv_initialize: -1" followed by the library's own text when it offers one.
        out.error = "mpv_initialize: " + std::to_string(code) + (text ? std::string(" ") + text : std::string());
        ::dlclose(handle);
        return out;
    }
    // Kept loaded: the player page loads it again, and a library with threads of its own is
    // safer never unloaded.
    return out;
}

// The handle is a function-local static, so only the names of the first call are ever tried; a
// failed first load stays nullptr for every later call.
void* mpvSymbol(const std::vector<std::string>& names, const char* symbol) {
    // Opened once for the process: the player runs threads of its own inside the library.
    static void* const handle = [&names]() -> void* {
        for (const std::string& name : names) {
            void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (h && ::dlsym(h, "mpv_create")) return h;
            if (h) ::dlclose(h);
        }
        return nullptr;
    }();
    return handle ? ::dlsym(handle, symbol) : nullptr;
}

} // namespace linuxapi
