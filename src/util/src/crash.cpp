#include "vyr/util/crash.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "vyr/util/log.h"
#include "vyr/util/task.h"

namespace vyr {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

// Small formatting steps that allocate nothing.
struct Out {
  char* buf;
  size_t size;
  size_t len = 0;
  void put(char c) {
    if (len + 1 < size) buf[len++] = c;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  void num(long long v, int width) {
    char tmp[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0 : static_cast<unsigned long long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    while (n < width) tmp[n++] = '0';
    while (n > 0) put(tmp[--n]);
  }
};

std::atomic<bool> installed{false};
std::atomic<bool> in_signal{false};

void write_fd(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;  // EINTR included: do not loop forever inside a dying process
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void on_fatal_signal(int sig) {
  if (!in_signal.exchange(true)) {
    struct timespec ts;
    long long ms = 0;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
      ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    char line[160];
    size_t n = format_signal_line(line, sizeof line, ms, sig);
    write_fd(2, line, n);
    int fd = process_logger().file_fd();
    if (fd >= 0) write_fd(fd, line, n);
  }
  // Re-raise with the default action so the process dies of the same signal.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);
}

void on_terminate() {
  std::string text = exception_text(std::current_exception());
  log_error("panic: panicked at terminate:\n" + text);
  std::_Exit(101);
}

}  // namespace

size_t format_signal_line(char* buf, size_t size, long long unix_millis, int sig) {
  if (size == 0) return 0;
  Out o{buf, size};
  if (unix_millis < 0) unix_millis = 0;
  long long days = unix_millis / 86400000;
  long long in_day = unix_millis % 86400000;
  // Civil date from a day count (proleptic Gregorian), integer arithmetic only.
  long long z = days + 719468;
  long long era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  o.num(y, 4);
  o.put('-');
  o.num(m, 2);
  o.put('-');
  o.num(d, 2);
  o.put('T');
  o.num(in_day / 3600000, 2);
  o.put(':');
  o.num(in_day / 60000 % 60, 2);
  o.put(':');
  o.num(in_day / 1000 % 60, 2);
  o.put('.');
  o.num(in_day % 1000, 3);
  o.put("Z ERROR panic: fatal signal ");
  o.num(sig, 1);
  o.put(" (");
  o.put(signal_name(sig));
  o.put(")\n");
  buf[o.len] = '\0';
  return o.len;
}

void install_crash_hook() {
  if (installed.exchange(true)) return;
  // Made now: the signal handler reads the log file through it and must not be the one that
  // allocates it.
  (void)process_logger();
  std::set_terminate(on_terminate);
  // An alternate stack, so that a stack overflow on the main thread can still be reported.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
  }
}

void fail_main_thread(std::string_view message) {
  log_error("panic: " + std::string(message));
  // Every log line has already reached the system, and detached tasks may still be running:
  // leave without running static destructors under their feet.
  std::_Exit(101);
}

int run_main_guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    fail_main_thread(exception_text(std::current_exception()));
  }
}

}  // namespace vyr
