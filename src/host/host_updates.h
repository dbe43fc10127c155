#pragma once

#include <QString>

#include <memory>

class HostController;
class UpdateService;

// The update schedule of a host: checks against the host's server (or `fallbackUrl` before it has one), run when
// the server announces a version and when an administrator confirms an upgrade from a phone. Without dialogs set
// on it, nobody is asked: what needs an answer waits for the window or the administrator's phone.
std::unique_ptr<UpdateService> makeHostUpdates(HostController& controller, QString fallbackUrl);
