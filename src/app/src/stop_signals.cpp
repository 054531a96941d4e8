#include "vyr/app/stop_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace vyr::app {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// The handler's note to the main loop: one byte per signal taken, written by the handler, read
// by the loop. Set once, before the handler is installed.
int noted[2] = {-1, -1};

void note_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe drops the note: the loop has notes enough to read already.
  [[maybe_unused]] const ssize_t written = ::write(noted[1], &number, 1);
  errno = saved;
}

// Runs in a forked child, which would keep the mask in the program it executes.
void unblock_in_child() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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

void block_stop_signals() {
  if (::pipe2(noted, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
  }
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_atfork(nullptr, nullptr, unblock_in_child);
}

void unblock_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
