// The end of the process, the same on every path that ends it once the main loop runs (the
// tray's "Quit", a stop signal, the window's own close): first no task may start a connection, a
// sync or a call, then what is being saved is written, and the process leaves without running
// the libraries' finalisers. exit() would run them under tasks that are still alive (a gateway
// task building a TLS context while OpenSSL is torn down under it), and tasks are never joined.
#pragma once

#include <chrono>

#include "vyr/app/app.h"

namespace vyr::app {

// How long the end of the process waits for a save under way before it leaves all the same.
inline constexpr std::chrono::milliseconds kQuitSaveWait{2000};

// Begins the quit: the managed state's tasks stop starting anything (stop_tasks). Without a
// managed state it does nothing. Any thread; more than once is harmless.
void begin_quit(App& app);

// Ends the process with exit status `code`: begin_quit; then takes the AppData lock and keeps
// it, so that no save under it begins afterwards; writes the store files still waiting for the
// background writer; lets the saves still under way elsewhere end (finish_saves); and leaves with
// _exit(code). These three waits take at most kQuitSaveWait together; what is not saved by then
// is left as it was on disk, with a WARN.
// Main thread, once the main loop has ended (or could not be ended).
[[noreturn]] void end_process(App& app, int code);

}  // namespace vyr::app
