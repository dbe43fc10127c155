#pragma once

#include <optional>
#include <string>

// Win32-only helpers (no Qt), so they can be syntax-checked with a MinGW cross compiler.
namespace win32api {
std::wstring envVar(const wchar_t* name);
std::wstring selfExecutable();
// HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid as stored; none on any failure or when empty.
std::optional<std::wstring> machineGuid();
std::wstring computerName();
// Hands the process heap's free blocks back to the system.
void compactHeap();
// The drive letters A to Z whose root folder exists, in letter order.
std::wstring existingDriveLetters();
// GetVolumeInformationW's volume name of a drive root such as C:\; "" on any failure.
std::wstring volumeLabel(const std::wstring& root);
// SHGetKnownFolderPath for one of "desktop", "documents", "downloads", "pictures", "videos",
// "music"; "" when the call fails or returns an empty path.
std::wstring knownFolder(const char* key);
// Loads libmpv from `dllPath`, creates, initialises and destroys one player through it; the
// failure's text, or none.
std::optional<std::wstring> initMpv(const std::wstring& dllPath);
// A function exported by libmpv at `dllPath` (loaded once, never freed); nullptr when the
// library or the name is missing.
void* mpvSymbol(const std::wstring& dllPath, const char* name);
} // namespace win32api
