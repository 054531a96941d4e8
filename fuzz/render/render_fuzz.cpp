// Renders arbitrary bytes and checks that what would reach the page re-parses to allowed
// elements, attributes and URL schemes only. The first byte picks the road: the sanitiser on
// its own, or render_body as Markdown, JSON or unknown-type text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "html_check.h"
#include "vyr/render/body.h"
#include "vyr/render/sanitize.h"

namespace {

void require_clean(std::string_view input, const std::string& html) {
  auto violations = vyr::render::testing::html_violations(html);
  if (violations.empty()) return;
  std::fprintf(stderr, "unsafe output: %s\ninput:  %.*s\noutput: %s\n", violations[0].c_str(),
               static_cast<int>(input.size()), input.data(), html.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  vyr::render::EnvelopeFacts envelope;
  envelope.id = "m1";
  envelope.preview = std::string(body.substr(0, 40));
  switch (data[0] % 4) {
    case 0:
      require_clean(body, vyr::render::sanitize_html(body));
      return 0;
    case 1:
      envelope.body_type = "markdown";
      break;
    case 2:
      envelope.body_type = "json";
      break;
    default:
      envelope.body_type = "text";
      break;
  }
  vyr::render::BodyView view = vyr::render::render_body(envelope, body, "text/markdown");
  // The unknown-type view starts with the renderer's own muted paragraph, the one class
  // attribute that is ours rather than the body's.
  static constexpr std::string_view kMuted = "<p class=\"muted\">";
  std::string html = view.html;
  if (html.compare(0, kMuted.size(), kMuted) == 0) html.replace(0, kMuted.size(), "<p>");
  require_clean(body, html);
  return 0;
}
