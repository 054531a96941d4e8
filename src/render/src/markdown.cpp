#include "vyr/render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace vyr::render {
namespace {

// UNSAFE: raw HTML must reach the sanitiser rather than be replaced by a placeholder here.
// TABLE_PREFER_STYLE_ATTRIBUTES: column alignment as style (dropped by the sanitiser) instead
// of an align attribute the allow-list would keep. GITHUB_PRE_LANG stays off so the language
// is written as a class on code, which the sanitiser drops.
constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES;

constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist"};

// Attaching a syntax extension rewrites cmark-gfm's process-wide table of special inline
// characters, so parsers must not be set up or run while another thread does the same.
std::mutex& cmark_mutex() {
  static std::mutex m;
  return m;
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct CFree {
  void operator()(char* s) const { std::free(s); }
};

}  // namespace

std::string markdown_to_html(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::lock_guard<std::mutex> lock(cmark_mutex());
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  if (!parser) return std::string();
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return std::string();
  std::unique_ptr<char, CFree> html(
      cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get())));
  return html ? std::string(html.get()) : std::string();
}

}  // namespace vyr::render
