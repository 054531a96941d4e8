// Feeds arbitrary bytes to the URL parser behind the shell's navigation and browser decisions.
// A parse must either fail with one line of text or yield a URL whose canonical text parses
// again to the same URL (the canonical form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vyr/platform/url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& a,
                       const std::string& b) {
  std::fprintf(stderr, "%s\ninput: %.*s\nfirst:  %s\nsecond: %s\n", what,
               static_cast<int>(input.size()), input.data(), a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = vyr::platform::parse_url(text);
  if (!url.ok()) {
    const std::string& e = url.error();
    if (e.empty() || e.find('\n') != std::string::npos) fail("not one line of error", text, e, "");
    return 0;
  }
  std::string once = url.value().serialize();
  auto again = vyr::platform::parse_url(once);
  if (!again.ok()) fail("canonical text does not parse", text, once, again.error());
  const auto& a = url.value();
  const auto& b = again.value();
  std::string twice = b.serialize();
  if (twice != once || a.scheme != b.scheme || a.host_kind != b.host_kind || a.host != b.host ||
      a.port != b.port || a.opaque_path != b.opaque_path) {
    fail("canonical text parses to another URL", text, once, twice);
  }
  return 0;
}
