#pragma once

#include <QString>

// "--screenshots DIR": renders every page and dialog of the window offscreen from a demo
// host made in a throw-away profile, one PNG per view, without contacting any network.
// Returns the process exit code.
namespace Screenshots {
inline constexpr const char* kFlag = "--screenshots";
// The folder after the flag, or "" when the flag is absent.
QString requestedDir(const QStringList& arguments);
// Points HOME and the settings folders at a new temporary profile; call before anything
// reads them. Returns the profile's path ("" on failure).
QString useTemporaryProfile();
int render(const QString& dir);
} // namespace Screenshots
