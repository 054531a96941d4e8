// SIGTERM, SIGINT and SIGHUP (the end of a session, a service manager, Ctrl-C or a closed
// terminal) stop the app the way the tray's "Quit" does, which matters most where there is no
// tray to choose it from. That work cannot run in a signal handler: GLib's handler only wakes the
// main loop, and the loop runs the stop.
#pragma once

#include <functional>

namespace vyr::app {

// Catches the three signals for the rest of the process: `on_signal` runs on the main loop once
// for each one received, with its number; one received before the loop runs waits for it. Once
// the loop has ended they are still caught and do nothing: the same stop often arrives twice (a
// terminal signals the app and the script that started it, which passes it on), and the second
// must not cut short the saves of the exit the first one began. Main thread, once.
void catch_stop_signals(std::function<void(int signal)> on_signal);

// "SIGTERM", "SIGINT", "SIGHUP"; "another signal" for any other.
const char* stop_signal_name(int signal);

}  // namespace vyr::app
