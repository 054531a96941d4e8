// One cmark-gfm parse with the options and extensions message bodies use, for the renderers.
#pragma once

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <functional>
#include <string>
#include <string_view>

namespace vyr::render {

// Parses `markdown` (valid UTF-8) and hands the document and the parser's extension list to
// `use`. Everything cmark allocates meanwhile, the tree included, lives until `use` returns.
void with_document(std::string_view markdown,
                   const std::function<void(cmark_node*, cmark_llist*)>& use);

// cmark-gfm's own HTML for `node` and what it holds, raw HTML unfiltered. Only inside `use`.
std::string render_html(cmark_node* node, cmark_llist* extensions);

}  // namespace vyr::render
