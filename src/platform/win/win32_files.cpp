/*
 * Windows file-system lookups that return wide strings: the drive letters that have a root folder,
 * a drive's volume name, and the path of one of six named user folders. The last two give "" when
 * Windows reports a failure.
 */
#include "platform/win/win32_api.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstring>

namespace win32api {

std::wstring existingDriveLetters() {
    std::wstring letters;
    // Probes "A:\" to "Z:\" in turn; a computer with roots on C and D only gives "CD".
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const wchar_t root[] = {letter, L':', L'\\', 0};
        const DWORD attributes = GetFileAttributesW(root);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) letters += letter;
    }
    return letters;
}

std::wstring volumeLabel(const std::wstring& root) {
    wchar_t name[260] = {};
    wchar_t fileSystem[260] = {};
    DWORD serial = 0, maxComponent = 0, flags = 0;
    if (!GetVolumeInformationW(root.c_str(), name, 260, &serial, &maxComponent, &flags, fileSystem, 260)) return {};
    return name;
}

std::wstring knownFolder(const char* key) {
    struct Known {
        const char* key;
        GUID id;
    };
    static const Known table[] = {
        {"desktop", {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}}},
        {"documents", {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}}},
        {"downloads", {0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}}},
        {"pictures", {0x33E28130, 0x4E1E, 0x4676, {0x83, 0x5A, 0x98, 0x39, 0x5C, 0x3B, 0xC3, 0xBB}}},
        {"videos", {0x18989B1D, 0x99B5, 0x455B, {0x84, 0x1C, 0xAB, 0x7C, 0x74, 0xE4, 0xDD, 0xFC}}},
        {"music", {0x4BD8D571, 0x6D19, 0x48D3, {0xBE, 0x97, 0x42, 0x22, 0x20, 0x08, 0x0E, 0x43}}},
    };
    // The key must match an entry exactly by strcmp. An unknown key, or one in another letter
    // case, returns "" without calling Windows; key must not be null.
    for (const Known& k : table) {
        if (std::strcmp(k.key, key) != 0) continue;
        PWSTR path = nullptr;
        const HRESULT result = SHGetKnownFolderPath(k.id, 0, nullptr, &path);
        std::wstring out = (result == S_OK && path) ? std::wstring(path) : std::wstring();
        // The buffer is the caller's to free whether or not the call succeeded.
        CoTaskMemFree(path);
        return out;
    }
    return {};
}

} // namespace win32api
