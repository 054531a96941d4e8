// Crash reporting: every way the process can die of a fault leaves a "panic: " line at ERROR on
// standard error and in the log file.
#pragma once

#include <functional>
#include <string_view>

namespace vyr {

// Installs, once per process (later calls do nothing):
//  - a std::terminate handler (an exception escaping a thread that is not a task, or any other
//    call of std::terminate): logs "panic: panicked at terminate:\n<text>" and exits with 101;
//  - handlers for SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL that write
//    "<timestamp> ERROR panic: fatal signal <n> (<NAME>)" with async-signal-safe calls only
//    (write(2) to standard error and to the log file's descriptor), then re-raise the signal
//    with its default action. They run on an alternate stack so a stack overflow is reported;
//  - SIGPIPE ignored, so a closed standard error or a peer that went away gives an error value
//    from the write instead of ending the process.
void install_crash_hook();

// A failure at start-up or on the main thread: logs "panic: <message>" at ERROR and exits the
// process with code 101. Never returns.
[[noreturn]] void fail_main_thread(std::string_view message);

// Runs `body` (the main routine) and returns its exit code; an exception escaping it is handled
// as fail_main_thread with the exception's text.
int run_main_guarded(const std::function<int()>& body);

// Formats the signal report line (with line feed) into buf without allocating; returns its
// length. Exposed for tests. Async-signal-safe.
size_t format_signal_line(char* buf, size_t size, long long unix_millis, int sig);

}  // namespace vyr
