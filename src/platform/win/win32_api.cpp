/*
 * Wraps Win32 calls in functions that return standard strings: an environment variable, the
 * running executable's path, the registry's machine GUID and the computer name. It also covers a
 * trial start of libmpv, lookups of libmpv's functions and heap compaction. Failures come back as
 * an empty string, none, a fallback or an error text rather than as exceptions.
 */
#include "platform/win/win32_api.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

namespace win32api {

// The first call returns the size including the terminating zero; the second returns the
// characters copied without it. So "abc" gives n = 4 and got = 3, a three-character result. A zero
// first return gives "".
std::wstring envVar(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got);
    return value;
}

// A return equal to the buffer size means the path was cut, so the buffer doubles from MAX_PATH
// (260, 520, 1040 ...) until the path fits with room to spare.
std::wstring selfExecutable() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

// KEY_WOW64_64KEY reads the 64-bit registry view even from a 32-bit build. The buffer's extra
// zeroed character ends the text even when the value was stored without its terminator.
std::optional<std::wstring> machineGuid() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::wstring> result;
    DWORD size = 0;
    DWORD type = 0;
    if (RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS) {
            std::wstring text(buf.data()); // up to the terminating zero
            if (!text.empty()) result = text;
        }
    }
    RegCloseKey(key);
    return result;
}

std::wstring computerName() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buf, &n)) return L"localhost";
    return std::wstring(buf, n);
}

} // namespace win32api

#include <clocale>

namespace win32api {

namespace {
// The system's text for an error code, without its line break.
std::wstring systemMessage(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // buf, hence &buf as the buffer argument and LocalFree afterwards. A code with no system text
    // gives "error " followed by the number.
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    return text;
}
} // namespace

std::optional<std::wstring> initMpv(const std::wstring& dllPath) {
    HMODULE module = LoadLibraryW(dllPath.c_str());
    if (!module) return L"LoadLibrary " + dllPath + L": " + systemMessage(GetLastError());
    using Create = void* (*)();
    using Initialize = int (*)(void*);
    using Destroy = void (*)(void*);
    const auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(module, "mpv_create")));
    const auto initialize = reinterpret_cast<Initialize>(reinterpret_cast<void*>(GetProcAddress(module, "mpv_initialize")));
    const auto destroy = reinterpret_cast<Destroy>(reinterpret_cast<void*>(GetProcAddress(module, "mpv_terminate_destroy")));
    if (!create || !initialize || !destroy) {
        FreeLibrary(module);
        return std::wstring(L"libmpv-2.dll: player API missing");
    }
    // libmpv refuses to start unless numbers are formatted the C way.
    std::setlocale(LC_NUMERIC, "C");
    void* player = create();
    if (!player) {
        FreeLibrary(module);
        return std::wstring(L"mpv_create failed");
    }
    // The trial player is destroyed whatever initialise returned, and only a negative code counts
    // as failure.
    const int code = initialize(player);
    destroy(player);
    if (code < 0) {
        FreeLibrary(module);
        return L"mpv_initialize: " + std::to_wstring(code);
    }
    // Kept loaded for the player page.
    return std::nullopt;
}

// The static is set on the first call only, so that call's dllPath picks the library for every
// later call, and a failed load is never retried.
void* mpvSymbol(const std::wstring& dllPath, const char* name) {
    // Loaded once for the process: the player runs threads of its own inside the library.
    static const HMODULE module = LoadLibraryW(dllPath.c_str());
    return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

void compactHeap() { HeapCompact(GetProcessHeap(), 0); }

} // namespace win32api
