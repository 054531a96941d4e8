// One instance per application folder. The folder's advisory lock (InstanceLock) decides which
// start is the running instance, with or without a session bus; the session bus then carries a
// later start's request to show the window to it, under a name derived from the folder so that
// two folders (two profiles) run side by side.
#pragma once

#include <functional>
#include <string>

namespace vyr::app {

// The application id on the session bus for application folder `dir`: "app.quolen.vyr.f"
// followed by 16 hex digits of a stable hash of the folder's absolute, normalised path.
std::string instance_bus_name(const std::string& dir);

// Asks the running instance of `dir` to show its window (org.gtk.Application's Activate).
// False when there is no session bus or no instance answers within a few seconds.
bool raise_running_instance(const std::string& dir);

// Makes this process the instance of `dir` on the session bus: `on_raise` then runs on the main
// loop each time a later start asks. Returns the reason when that cannot be done (no session
// bus, the name held elsewhere); the app then runs on without it.
std::string serve_instance_requests(const std::string& dir, std::function<void()> on_raise);

}  // namespace vyr::app
