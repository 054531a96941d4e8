#include "vyr/app/stop_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace vyr::app {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct Handler {
  std::function<void(int)> fn;
  int signal;
};

}  // namespace

void catch_stop_signals(std::function<void(int signal)> on_signal) {
  for (int signal : kStopSignals) {
    auto* h = new Handler{on_signal, signal};
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, h->signal,
        +[](gpointer data) -> gboolean {
          auto* handler = static_cast<Handler*>(data);
          handler->fn(handler->signal);
          return G_SOURCE_CONTINUE;
        },
        h, +[](gpointer data) { delete static_cast<Handler*>(data); });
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
