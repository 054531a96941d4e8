#include "vyr/render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>

#include "arena.h"
#include "cmark_document.h"
#include "vyr/render/sanitize.h"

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
// Rendering a finished tree reads no shared state.
std::mutex& cmark_mutex() {
  static std::mutex m;
  return m;
}

// cmark-gfm allocates per node; giving it an arena for the duration of one render saves most
// of its malloc time and page faults. cmark_mem carries no context, hence the thread-local.
thread_local Arena* current_arena = nullptr;

void* arena_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) std::abort();
  void* p = current_arena ? current_arena->take(count * size) : nullptr;
  if (p == nullptr) std::abort();  // as cmark's own allocator does when memory runs out
  std::memset(p, 0, count * size);
  return p;
}

void* arena_realloc(void* old, std::size_t size) {
  if (current_arena == nullptr) std::abort();
  // cmark grows its buffers by realloc: the one written last (most often the output or the
  // line being read) usually lies at the end of the arena and grows where it is.
  if (old != nullptr && current_arena->extend(old, size)) return old;
  // Blocks carry no size (a header on each would cost a sixth of a big document's memory), so
  // a moved block takes what was handed out after it too, up to its new size: past the old
  // size the contents are unspecified anyway.
  const std::size_t copy = old != nullptr ? std::min(size, current_arena->room_from(old)) : 0;
  void* p = current_arena->take(size);
  if (p == nullptr) std::abort();
  if (copy != 0) std::memcpy(p, old, copy);
  return p;
}

void arena_free(void*) {}

cmark_mem kArenaMem = {arena_calloc, arena_realloc, arena_free};

struct ArenaScope {
  explicit ArenaScope(Arena* a) { current_arena = a; }
  ~ArenaScope() { current_arena = nullptr; }
};

}  // namespace

void with_document(std::string_view markdown,
                   const std::function<void(cmark_node*, cmark_llist*)>& use) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  Arena arena;
  ArenaScope scope(&arena);
  // Every allocation of the parser, the tree and the output is in the arena, so none of them
  // is freed one by one: the arena releases them together (walking the tree to free it costs
  // as much as rendering it).
  cmark_parser* parser = nullptr;
  cmark_node* doc = nullptr;
  {
    std::lock_guard<std::mutex> lock(cmark_mutex());
    parser = cmark_parser_new_with_mem(kOptions, &kArenaMem);
    for (const char* name : kExtensions) {
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
        cmark_parser_attach_syntax_extension(parser, ext);
      }
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    doc = cmark_parser_finish(parser);
  }
  use(doc, cmark_parser_get_syntax_extensions(parser));
}

std::string render_html(cmark_node* node, cmark_llist* extensions) {
  const char* html = cmark_render_html_with_mem(node, kOptions, extensions, &kArenaMem);
  return html ? std::string(html) : std::string();
}

std::string markdown_to_html(std::string_view markdown) {
  try {
    std::string html;
    with_document(markdown, [&](cmark_node* doc, cmark_llist* extensions) {
      html = render_html(doc, extensions);
    });
    return html;
  } catch (const std::exception&) {
    return std::string();  // out of memory: nothing to show rather than let it escape
  }
}

std::string description_to_safe_html(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  try {
    std::string html;
    {
      std::lock_guard<std::mutex> lock(cmark_mutex());
      cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension("strikethrough"))
        cmark_parser_attach_syntax_extension(parser, ext);
      cmark_parser_feed(parser, markdown.data(), markdown.size());
      cmark_node* doc = cmark_parser_finish(parser);
      char* out =
          cmark_render_html(doc, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
      if (out) {
        html = out;
        cmark_get_default_mem_allocator()->free(out);
      }
      cmark_node_free(doc);
      cmark_parser_free(parser);
    }
    return sanitize_html_https_only(html);
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace vyr::render
