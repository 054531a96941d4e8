#include "vyr/render/sanitize.h"

#include <gumbo.h>

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "allow_list.h"
#include "gumbo_arena.h"
#include "nesting.h"
#include "fragment.h"

namespace vyr::render {
namespace {

constexpr std::size_t kArenaBase = 64u << 20;
constexpr std::size_t kArenaPerInputByte = 32;
// A megabyte body parses in a fraction of a second; only input that slips past the nesting
// guard comes near this.
constexpr double kParseCpuSeconds = 5.0;

// Void elements are written without an end tag; only HTML ones count (an SVG element always
// gets its end tag).
bool is_html_void(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area",  "base",   "br",    "col",  "embed",
                                               "hr",    "img",    "input", "link", "meta",
                                               "param", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

// Control characters (only ever from character references: Gumbo replaces raw ones) are
// written as references too, and so is a carriage return, which the page's parser would
// otherwise turn into a line feed. Tab, line feed and form feed stay as they are.
std::string_view control_reference(unsigned char c) {
  static const std::string_view kRefs[32] = {
      "&#0;",  "&#1;",  "&#2;",  "&#3;",  "&#4;",  "&#5;",  "&#6;",  "&#7;",
      "&#8;",  "\t",    "\n",    "&#11;", "\f",    "&#13;", "&#14;", "&#15;",
      "&#16;", "&#17;", "&#18;", "&#19;", "&#20;", "&#21;", "&#22;", "&#23;",
      "&#24;", "&#25;", "&#26;", "&#27;", "&#28;", "&#29;", "&#30;", "&#31;"};
  return c == 0x7F ? "&#127;" : kRefs[c];
}

bool needs_reference(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\f') || c == 0x7F;
}

// Appends `text` with `&`, `<`, `>` (and in attribute values `"`) as references, U+00A0 as
// &nbsp; so it survives re-parsing unchanged, and control characters as above.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::string_view ref;
    std::size_t width = 1;
    switch (c) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        if (attribute) ref = "&quot;";
        break;
      case 0xC2:
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
          ref = "&nbsp;";
          width = 2;
        }
        break;
      default:
        if (needs_reference(c)) ref = control_reference(c);
    }
    if (ref.empty()) continue;
    out.append(text.substr(from, i - from));
    out.append(ref);
    from = i + width;
    i += width - 1;
  }
  out.append(text.substr(from));
}

void append_escaped_text(std::string& out, std::string_view text) {
  append_escaped(out, text, false);
}

void append_escaped_attr(std::string& out, std::string_view value) {
  append_escaped(out, value, true);
}

// Lowercase local name of an element, in `buffer` when it has to be built. Gumbo names the
// tags it knows; for the others the name is read from the source text of the start tag the
// way the tokenizer reads it (up to a tab, line feed, form feed, carriage return, space, "/"
// or ">"), so that "<svg\v>" is not taken for svg. Names too long for the buffer come back
// empty: no allowed or special element has one.
std::string_view element_name(const GumboElement& el, char (&buffer)[32]) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  const GumboStringPiece& source = el.original_tag;
  if (source.data == nullptr || source.length < 2 || source.data[0] != '<') return {};
  std::size_t n = 0;
  for (std::size_t i = 1; i < source.length; ++i) {
    char c = source.data[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>') break;
    if (n == sizeof buffer) return {};
    buffer[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(buffer, n);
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

// One element being walked: its children, the next one to visit, the namespace the children
// are judged against (that of the nearest kept element), and the end tag to write when done
// (empty for an element that was dropped while its content stays).
struct Frame {
  const GumboVector* children;
  unsigned next;
  GumboNamespaceEnum parent_ns;
  std::string_view close;  // static storage: Gumbo's tag names or the allow-list's
};

void write_start_tag(std::string& out, std::string_view name, const GumboElement& el,
                     UrlRule rule) {
  out += '<';
  out += name;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view attr_name = attr->name;
    if (!attribute_allowed(name, attr_name)) continue;
    std::string_view value = attr->value;
    if (is_url_attribute(attr_name) && !url_allowed(value, rule)) continue;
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

namespace {

// Appended to a piece of a document to learn whether the parser ends it where it began: with
// nothing open, no formatting element waiting to be reopened, and the tokenizer reading markup.
// Only then does it become the root's last child, with nothing inside it.
constexpr std::string_view kProbe = "<vyr-piece-end>";

// Writes the sanitised form of `html` (plus the probe when `probe` is set) to `out`.
Fragment sanitize_into(std::string_view html, std::string& out, bool probe,
                       UrlRule rule = UrlRule::kBody) {
  std::string input = limit_nesting(html);
  const std::size_t probe_at = input.size();
  if (probe) input += kProbe;
  // Ordinary documents need a few times their size; the cap only stops trees that grow far
  // beyond their source.
  GumboArena arena(kArenaBase + kArenaPerInputByte * input.size(), kParseCpuSeconds);
  GumboOptions options = kGumboDefaultOptions;
  arena.install(options);
  options.max_errors = 0;  // nobody reads the parse errors; recording them costs time and memory
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = arena.parse(options, input.data(), input.size());
  if (output == nullptr || output->root == nullptr) {
    // Too big a tree to build, or too slow: show the source as text rather than nothing.
    out += "<pre>";
    append_escaped_text(out, html);
    out += "</pre>";
    return Fragment::failed;
  }

  const GumboNode* root = output->root;
  if (root->type != GUMBO_NODE_ELEMENT) return Fragment::closed;
  const GumboVector& top = root->v.element.children;
  const GumboNode* end_mark = nullptr;
  if (probe && top.length > 0) {
    const auto* last = static_cast<const GumboNode*>(top.data[top.length - 1]);
    if (last->type == GUMBO_NODE_ELEMENT && last->v.element.children.length == 0 &&
        last->v.element.original_tag.data == input.data() + probe_at) {
      end_mark = last;
    }
  }
  out.reserve(out.size() + html.size());
  std::vector<Frame> stack;
  stack.push_back(Frame{&top, 0, GUMBO_NAMESPACE_HTML, {}});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children->length) {
      if (!frame.close.empty()) {
        out += "</";
        out += frame.close;
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
    const GumboNamespaceEnum parent_ns = frame.parent_ns;  // `frame` dies on push_back
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        append_escaped_text(out, node->v.text.text ? node->v.text.text : "");
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        if (node == end_mark) break;
        const GumboElement& el = node->v.element;
        char buffer[32];
        std::string_view name = element_name(el, buffer);
        if (content_dropped(name)) break;
        if (!namespace_fits(parent_ns, el.tag_namespace, name)) break;
        // The allow-list hands back its own copy of the name, which outlives `buffer`.
        // An svg element in the HTML namespace could not be written back as one.
        if (el.tag_namespace == GUMBO_NAMESPACE_HTML && name == "svg") name = {};
        std::string_view kept = el.tag_namespace == GUMBO_NAMESPACE_HTML ? allowed_element(name)
                                : el.tag_namespace == GUMBO_NAMESPACE_SVG
                                    ? allowed_svg_element(name)
                                    : std::string_view();
        if (kept.empty()) {
          // A check box cannot be kept (no form controls in a body), but its state can.
          if (el.tag_namespace == GUMBO_NAMESPACE_HTML && name == "input") {
            const GumboAttribute* type = gumbo_get_attribute(&el.attributes, "type");
            if (type && type->value && strcasecmp(type->value, "checkbox") == 0)
              out += gumbo_get_attribute(&el.attributes, "checked") ? "\u2611" : "\u2610";
          }
          if (el.children.length > 0) stack.push_back(Frame{&el.children, 0, parent_ns, {}});
          break;
        }
        write_start_tag(out, kept, el, rule);
        if (el.tag_namespace == GUMBO_NAMESPACE_HTML && is_html_void(kept)) break;
        stack.push_back(Frame{&el.children, 0, el.tag_namespace, kept});
        break;
      }
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_COMMENT:
        break;
    }
  }
  return end_mark ? Fragment::closed : Fragment::open;
}

// A form element the parser has seen stays its form owner after the form is closed by another
// element's end tag, which changes how later markup parses; the probe cannot see that.
bool may_open_form(std::string_view html) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    static constexpr std::string_view kForm = "form";
    if (html.size() - at - 1 < kForm.size()) break;
    bool same = true;
    for (std::size_t k = 0; k < kForm.size() && same; ++k) {
      char c = html[at + 1 + k];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kForm[k];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

Fragment sanitize_stretch(std::string_view html, std::string& out, bool last) {
  if (last)
    return sanitize_into(html, out, false) == Fragment::failed ? Fragment::failed
                                                               : Fragment::closed;
  if (may_open_form(html)) return Fragment::open;
  std::size_t mark = out.size();
  Fragment result = sanitize_into(html, out, true);
  if (result != Fragment::closed) out.resize(mark);
  return result;
}

static std::string sanitize_unchecked(std::string_view html, UrlRule rule) {
  std::string out;
  sanitize_into(html, out, false, rule);
  return out;
}

std::string sanitize_html(std::string_view html) {
  try {
    return sanitize_unchecked(html, UrlRule::kBody);
  } catch (const std::exception&) {
    return std::string();  // out of memory: show nothing rather than let it escape
  }
}

std::string sanitize_html_https_only(std::string_view html) {
  try {
    return sanitize_unchecked(html, UrlRule::kHttpsOnly);
  } catch (const std::exception&) {
    return std::string();  // out of memory: show nothing rather than let it escape
  }
}

}  // namespace vyr::render
