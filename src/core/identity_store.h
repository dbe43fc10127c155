#pragma once

#include <QString>

#include <optional>

// The small identity and settings files of the settings folder: host token, device name and
// the close-button choice. Read on every use; failures fall back to the defaults.
namespace IdentityStore {

inline constexpr const char* kDefaultDeviceName = "电脑-桌面";

// The host token: reused when the file holds 16+ characters, else 32 new lower-case hex
// digits from the system's secure generator, stored owner-readable only. "" on failure.
QString loadOrCreateHostToken();

QString deviceName();
// Writes a trimmed, non-empty name; false when nothing was written because it failed.
bool writeDeviceName(const QString& name);

// What the window's close button does; stored as "ask", "minimize" or "quit".
enum class CloseAction { ask, minimize, quit };
QString closeActionText(CloseAction action);
// The stored text's meaning; none for any other text.
std::optional<CloseAction> closeActionFromText(const QString& text);

CloseAction closeAction();
// Returns false when the value is not one of the three or the file could not be changed.
bool setCloseAction(const QString& action);

// Whether the host was online when it last ran, so that it connects by itself at start (the
// file auto_connect holding "1"; written and removed by the host's lifecycle through the file
// queue). False when missing or unreadable.
bool autoConnect();
inline constexpr const char* kAutoConnectOn = "1";

} // namespace IdentityStore

using CloseAction = IdentityStore::CloseAction;
