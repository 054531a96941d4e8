#include "vyr/app/stop_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <vector>

namespace vyr::app {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler's note to the main loop: one byte per signal taken, written by the handler, read
// by the loop. Set once, before the handler is installed.
int noted[2] = {-1, -1};

// Without a pipe (no descriptor to spare at start), the kinds taken so far, one bit each.
std::atomic<unsigned> noted_kinds{0};

void note_signal(int signal) {
  const int saved = errno;
  if (noted[1] >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe drops the note: the loop has notes enough to read already.
    [[maybe_unused]] const ssize_t written = ::write(noted[1], &number, 1);
  } else {
    noted_kinds.fetch_or(1u << signal);
  }
  errno = saved;
}

gboolean read_notes(gint fd, GIOCondition, gpointer data) {
  const auto& on_signal = *static_cast<std::function<void(int)>*>(data);
  std::vector<int> taken;  // each kind once: a stream of one signal is one stop
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read
    for (ssize_t i = 0; i < n; ++i) {
      bool seen = false;
      for (int s : taken) seen = seen || s == buf[i];
      if (!seen) taken.push_back(buf[i]);
    }
  }
  for (int signal : taken) on_signal(signal);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void take_stop_signals() {
  static bool taken = false;
  if (taken) return;
  taken = true;
  // Close-on-exec: the programs the app starts must not hold the loop's notes.
  (void)::pipe2(noted, O_CLOEXEC | O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // Nothing is blocked, so a signal may land in any thread amid a call: that call goes on (those
  // the system never restarts, such as poll, are retried by the libraries that make them).
  action.sa_flags = SA_RESTART;
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) {
    sigaction(signal, &action, nullptr);
    sigaddset(&set, signal);
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void catch_stop_signals(std::function<void(int signal)> on_signal) {
  if (noted[0] >= 0) {
    // Never removed: after the loop the notes stay unread.
    g_unix_fd_add(noted[0], G_IO_IN, read_notes,
                  new std::function<void(int)>(std::move(on_signal)));
    return;
  }
  // Without a pipe (no descriptor to spare at start), GLib's own handler takes them.
  struct Caught {
    std::function<void(int)> fn;
    int signal;
  };
  for (int signal : kStopSignals) {
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<Caught*>(data);
          c->fn(c->signal);
          return G_SOURCE_CONTINUE;
        },
        new Caught{on_signal, signal}, +[](gpointer data) { delete static_cast<Caught*>(data); });
  }
  // Those our handler took before GLib's replaced it come again, to GLib's.
  const unsigned kinds = noted_kinds.exchange(0);
  for (int signal : kStopSignals) {
    if (kinds & (1u << signal)) ::kill(::getpid(), signal);
  }
}

const char* stop_signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "another signal";
  }
}

}  // namespace vyr::app
