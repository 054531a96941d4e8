// SIGTERM, SIGINT and SIGHUP (the end of a session, a service manager, Ctrl-C or a closed
// terminal) stop the app the way the tray's "Quit" does, which matters most where there is no
// tray to choose it from. That work cannot run in a signal handler: our handler only notes the
// signal for the main loop, which runs the stop. The handler is installed before any library's
// initialiser runs (see main.cpp), so no thread a library starts ever finds the default action in
// place, and nothing is blocked at any time: a program the app starts, directly or through a
// library, gets the three signals unblocked and, as exec resets a caught signal, with their
// default action. A SIGHUP the app was started with ignored (nohup) stays ignored in the app; the
// programs it starts cannot be made to ignore it (GLib, through which they are all started, sets
// it back to its default action in each), so under nohup the app runs them out of a hang-up's
// reach instead (run_apart_under_nohup).
#pragma once

#include <functional>

namespace vyr::app {

// Installs the handler for the three signals and unblocks them in the calling thread (a parent
// may have left them blocked), so that from here on each one is noted in whatever thread it
// lands and never ends the process by the default action. A SIGHUP the parent set to be ignored
// (nohup) stays ignored; a SIGTERM or SIGINT it ignored (a shell's background job) is caught all
// the same, as the tray's "Quit" always can be, and so is not ignored in the programs the app
// starts either. First opens each closed standard descriptor on /dev/null, so that none of the
// app's own descriptors (the note pipe first) lands there and takes what is written to standard
// output or error, and sets a SIGCHLD the parent ignored back to its default action, so that the
// app and the programs it starts learn how their children ended. For the program's first moment:
// uses the C library alone and allocates nothing, so it may run before the C++ runtime and every
// other library are initialised. Once, before any other thread exists.
void take_stop_signals();

// Under nohup (a SIGHUP ignored at start) a hang-up must leave the app and all it started as they
// were. A terminal sends its hang-up to a whole process group (its foreground group, and a shell
// to each of its jobs), and what the app starts (the web view's processes among them) would be
// in the app's group with SIGHUP at its default action. So under nohup the process that was
// started stays behind as the app's stand-in, in the group and session it was started in, and
// the app goes on in a child of it that leads a session of its own, which no terminal's signal
// reaches; everything the app starts is in that session too. The stand-in passes SIGTERM and
// SIGINT on to the app (a `kill` of the process started, a shell's `kill %1`, Ctrl-C), ignores
// SIGHUP, and ends as the app ends: with its exit status, or by the signal that ended it. When
// the stand-in ends first (SIGKILL), the app gets SIGTERM. Without nohup, or when no process can
// be started, it does nothing and the app goes on where it is. For the program's first moment,
// after take_stop_signals and under the same limits; returns in the app's process only.
void run_apart_under_nohup();

// Catches the three signals (a SIGHUP left ignored aside) for the rest of the process:
// `on_signal` runs on the main loop with the number of each one received (one call per kind for
// those that come together, and none for anything but these signals); one received before the loop
// runs (from take_stop_signals on) waits for it. Once the loop has ended they are still caught and
// do nothing: the same stop often arrives twice (a terminal signals the app and the script that
// started it, which passes it on), and the second must not cut short the saves of the exit the
// first one began. Main thread, once, after take_stop_signals.
void catch_stop_signals(std::function<void(int signal)> on_signal);

// Whether one of the three has been taken since take_stop_signals (a SIGHUP left ignored is not
// taken). Any thread, any time: for the waits of a start that the main loop cannot cut short.
bool stop_signal_noted();

// Whether the standard descriptor `fd` (0, 1 or 2) was closed as the program started: it is on
// /dev/null since take_stop_signals, so what is written there is lost without an error.
bool closed_at_start(int fd);

// "SIGTERM", "SIGINT", "SIGHUP"; "another signal" for any other.
const char* stop_signal_name(int signal);

}  // namespace vyr::app
