// vyr-devservice: runs the local development service until SIGINT or SIGTERM.
//
//   vyr-devservice [--data-dir DIR] [--api-port N] [--gateway-port N] [--persist] [--plain]
//
// Prints the CA path and both base addresses, one per line, then serves on loopback.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vyr/devservice/dev_service.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: vyr-devservice [--data-dir DIR] [--api-port N] [--gateway-port N] "
               "[--persist] [--plain]\n");
}

bool parse_port(const char* text, std::uint16_t& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

std::string default_data_dir() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s)
    return std::string(s) + "/vyr-devservice";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::string(h) + "/.local/state/vyr-devservice";
  return ".vyr-devservice";
}

}  // namespace

int main(int argc, char** argv) {
  vyr::devservice::DevServiceOptions opt;
  opt.data_dir = default_data_dir();
  opt.api_port = vyr::devservice::kDefaultApiPort;
  opt.gateway_port = vyr::devservice::kDefaultGatewayPort;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--data-dir" && has_value) {
      opt.data_dir = argv[++i];
    } else if (a == "--api-port" && has_value) {
      if (!parse_port(argv[++i], opt.api_port)) return usage(), 2;
    } else if (a == "--gateway-port" && has_value) {
      if (!parse_port(argv[++i], opt.gateway_port)) return usage(), 2;
    } else if (a == "--persist") {
      opt.persist = true;
    } else if (a == "--plain") {
      opt.tls = false;
    } else {
      usage();
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vyr::devservice::DevService service(opt);
  auto ports = service.start();
  if (!ports) {
    std::fprintf(stderr, "vyr-devservice: %s\n", ports.error().c_str());
    return 1;
  }
  if (opt.tls) std::printf("CA: %s\n", service.ca_cert_path().c_str());
  std::printf("API: %s\n", service.api_base().c_str());
  std::printf("Gateway: %s\n", service.gateway_base().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  service.stop();
  return 0;
}
