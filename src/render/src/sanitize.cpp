#include "vyr/render/sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "allow_list.h"
#include "gumbo_arena.h"
#include "nesting.h"

namespace vyr::render {
namespace {

constexpr std::size_t kArenaBase = 64u << 20;
constexpr std::size_t kArenaPerInputByte = 32;

// Void elements are written without an end tag; only HTML ones count (an SVG element always
// gets its end tag).
bool is_html_void(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br",    "col",   "embed",
                                                "hr",   "img",  "input", "link",  "meta",
                                                "param", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

void append_escaped_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // U+00A0 is written as a reference so it survives re-parsing unchanged.
        if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else {
          out += c;
        }
    }
  }
}

void append_escaped_attr(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (c == '\xC2' && i + 1 < value.size() && value[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else {
          out += c;
        }
    }
  }
}

// Lowercase local name of an element. Gumbo names the tags it knows; for the others the name is
// cut out of the source text of the start tag.
std::string element_name(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// An element whose namespace differs from that of the nearest element we keep above it can
// only have got there through an element we drop (foreignObject, annotation-xml, math, ...).
// Written out without that element, the page's parser would put it in another namespace than
// the one it was checked in, so it goes with its content. The fragment root counts as HTML.
bool namespace_fits(GumboNamespaceEnum parent, GumboNamespaceEnum child, std::string_view name) {
  if (parent == GUMBO_NAMESPACE_HTML) {
    if (child == GUMBO_NAMESPACE_SVG) return name == "svg";
    if (child == GUMBO_NAMESPACE_MATHML) return name == "math";
    return true;
  }
  return child == parent;
}

struct Work {
  const GumboNode* node;          // null: write `close` instead
  GumboNamespaceEnum parent_ns;   // namespace of the nearest kept element above
  std::string close;
};

void push_children(std::vector<Work>& stack, const GumboVector& children,
                   GumboNamespaceEnum parent_ns) {
  for (unsigned i = children.length; i-- > 0;) {
    stack.push_back(Work{static_cast<const GumboNode*>(children.data[i]), parent_ns, {}});
  }
}

void write_start_tag(std::string& out, const std::string& name, const GumboElement& el) {
  out += '<';
  out += name;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view attr_name = attr->name;
    if (!attribute_allowed(name, attr_name)) continue;
    std::string_view value = attr->value;
    if (is_url_attribute(attr_name) && !url_allowed(value)) continue;
    out += ' ';
    out += attr_name;
    out += "=\"";
    append_escaped_attr(out, value);
    out += '"';
  }
  if (name == "a") out += " rel=\"noopener noreferrer\"";
  out += '>';
}

}  // namespace

std::string sanitize_html(std::string_view html) {
  std::string input = limit_nesting(html);
  // Ordinary documents need a few times their size; the cap only stops trees that grow far
  // beyond their source.
  GumboArena arena(kArenaBase + kArenaPerInputByte * input.size());
  GumboOptions options = kGumboDefaultOptions;
  arena.install(options);
  options.max_errors = 0;  // nobody reads the parse errors; recording them costs time and memory
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = arena.parse(options, input.data(), input.size());
  std::string out;
  if (output == nullptr || output->root == nullptr) {
    // Too big a tree to build: show the source as text rather than nothing.
    out = "<pre>";
    append_escaped_text(out, html);
    out += "</pre>";
    return out;
  }
  out.reserve(html.size());

  std::vector<Work> stack;
  const GumboNode* root = output->root;
  if (root->type == GUMBO_NODE_ELEMENT) push_children(stack, root->v.element.children, GUMBO_NAMESPACE_HTML);

  while (!stack.empty()) {
    Work work = std::move(stack.back());
    stack.pop_back();
    if (work.node == nullptr) {
      out += work.close;
      continue;
    }
    const GumboNode* node = work.node;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        append_escaped_text(out, node->v.text.text ? node->v.text.text : "");
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = node->v.element;
        std::string name = element_name(el);
        if (content_dropped(name)) break;
        if (!namespace_fits(work.parent_ns, el.tag_namespace, name)) break;
        bool allowed = el.tag_namespace == GUMBO_NAMESPACE_HTML  ? element_allowed(name)
                       : el.tag_namespace == GUMBO_NAMESPACE_SVG ? svg_element_allowed(name)
                                                                 : false;
        if (!allowed) {
          push_children(stack, el.children, work.parent_ns);
          break;
        }
        write_start_tag(out, name, el);
        if (el.tag_namespace == GUMBO_NAMESPACE_HTML && is_html_void(name)) break;
        stack.push_back(Work{nullptr, work.parent_ns, "</" + name + ">"});
        push_children(stack, el.children, el.tag_namespace);
        break;
      }
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_COMMENT:
        break;
    }
  }
  return out;
}

}  // namespace vyr::render
