// SIGTERM, SIGINT and SIGHUP (the end of a session, a service manager, Ctrl-C or a closed
// terminal) stop the app the way the tray's "Quit" does, which matters most where there is no
// tray to choose it from. That work cannot run in a signal handler: our handler, installed on the
// first line of main, only notes the signal for the main loop, which runs the stop. During
// start-up the main thread keeps them blocked, so nothing it does (opening the display, for one)
// is interrupted; one that comes meanwhile waits.
#pragma once

#include <functional>

namespace vyr::app {

// The first call of main, before any library or thread starts: installs the handler for the
// three signals and blocks them in the calling thread, so the threads started during start-up
// keep them blocked too. One that comes from here on is never lost and never ends the process by
// the default action: it is pending, or taken by the handler in a thread a library started while
// the program was loaded. One the parent set to be ignored (a background job of a shell, nohup)
// is caught all the same, as the tray's "Quit" always can be. A process forked from here on
// gets them unblocked again. Main thread, once.
void block_stop_signals();

// Unblocks the three signals in the main thread once it has opened the display: a pending one
// goes to the handler at once, and the threads and programs started from the main thread
// afterwards (the web view's processes among them) take them as usual. Main thread, once.
void unblock_stop_signals();

// Catches the three signals for the rest of the process: `on_signal` runs on the main loop with
// the number of each one received (one call per kind for those that come together); one
// received before the loop runs (from the first line of main on) waits for it. Once the loop has
// ended they are still caught and do nothing: the same stop often arrives twice (a terminal
// signals the app and the script that started it, which passes it on), and the second must not
// cut short the saves of the exit the first one began. Main thread, once, after
// block_stop_signals.
void catch_stop_signals(std::function<void(int signal)> on_signal);

// "SIGTERM", "SIGINT", "SIGHUP"; "another signal" for any other.
const char* stop_signal_name(int signal);

}  // namespace vyr::app
