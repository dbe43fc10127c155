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
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run value "CorvinaHost".
std::optional<std::wstring> readRunValue(std::wstring* error);
bool writeRunValue(const std::wstring& data, std::wstring* error);
bool deleteRunValue(std::wstring* error);
} // namespace win32api
