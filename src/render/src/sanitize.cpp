#include "vyr/render/sanitize.h"

#include <gumbo.h>

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <string>
#include <utility>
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

// One attribute of a kept element, when the allow-list keeps it.
void write_attribute(std::string& out, std::string_view element, std::string_view name,
                     std::string_view value, UrlRule rule) {
  if (!attribute_allowed(element, name)) return;
  if (is_url_attribute(name) && !url_allowed(value, rule)) return;
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped_attr(out, value);
  out += '"';
}

void write_start_tag(std::string& out, std::string_view name, const GumboElement& el,
                     UrlRule rule) {
  out += '<';
  out += name;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    write_attribute(out, name, attr->name, attr->value, rule);
  }
  if (name == "a") out += " rel=\"noopener noreferrer\"";
  out += '>';
}

// A check box cannot be kept (no form controls in a body), but its state can.
void write_check_box(std::string& out, std::string_view type, bool checked) {
  if (type.size() == 8 && strncasecmp(type.data(), "checkbox", 8) == 0) {
    out += checked ? "\u2611" : "\u2610";
  }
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
          if (el.tag_namespace == GUMBO_NAMESPACE_HTML && name == "input") {
            const GumboAttribute* type = gumbo_get_attribute(&el.attributes, "type");
            if (type && type->value) {
              write_check_box(out, type->value,
                              gumbo_get_attribute(&el.attributes, "checked") != nullptr);
            }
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

// Plain markup: raw HTML whose parse is the tree its tags spell out, as most raw HTML in a body
// is. Every element is closed by its own end tag in the order opened; the elements are ones
// whose parse rules then come down to that (none that closes, reopens or moves another: no
// tables, forms, list items outside a list, nor paragraphs, blocks or headings where they
// would close an open one); text and attribute values hold no control character, carriage
// return, noncharacter or byte order mark, and no character reference but the four cmark
// writes. Such a stretch is written here as the parser's tree would be, which spares a short
// body a parse that costs it more than the rest of its render; anything else goes to the
// parser.
enum class Plain : unsigned char {
  kInline,     // phrasing and formatting elements: anywhere
  kLink,       // a: never inside another link
  kVoid,       // no content, no end tag
  kCheckBox,   // input: void, written as a check box's state
  kParagraph,  // p: never inside another paragraph
  kBlock,      // closes an open paragraph when parsed: never inside one
  kHeading,    // a block never inside another heading
  kList,       // ul, ol: a block
  kItem,       // li: only directly inside a list
  kRule,       // hr: a void block
  kPre,        // a block whose first line feed the parser drops: never followed by one
};

struct PlainElement {
  std::string_view name;
  Plain kind;
};

// Sorted by name.
constexpr PlainElement kPlainElements[] = {
    {"a", Plain::kLink},         {"abbr", Plain::kInline},      {"address", Plain::kBlock},
    {"article", Plain::kBlock},  {"aside", Plain::kBlock},      {"b", Plain::kInline},
    {"bdi", Plain::kInline},     {"bdo", Plain::kInline},       {"blockquote", Plain::kBlock},
    {"br", Plain::kVoid},        {"center", Plain::kBlock},     {"cite", Plain::kInline},
    {"code", Plain::kInline},    {"data", Plain::kInline},      {"del", Plain::kInline},
    {"details", Plain::kBlock},  {"dfn", Plain::kInline},       {"div", Plain::kBlock},
    {"em", Plain::kInline},      {"figcaption", Plain::kBlock}, {"figure", Plain::kBlock},
    {"footer", Plain::kBlock},   {"h1", Plain::kHeading},       {"h2", Plain::kHeading},
    {"h3", Plain::kHeading},     {"h4", Plain::kHeading},       {"h5", Plain::kHeading},
    {"h6", Plain::kHeading},     {"header", Plain::kBlock},     {"hgroup", Plain::kBlock},
    {"hr", Plain::kRule},        {"i", Plain::kInline},         {"img", Plain::kVoid},
    {"input", Plain::kCheckBox}, {"ins", Plain::kInline},       {"kbd", Plain::kInline},
    {"li", Plain::kItem},        {"main", Plain::kBlock},       {"mark", Plain::kInline},
    {"nav", Plain::kBlock},      {"ol", Plain::kList},          {"p", Plain::kParagraph},
    {"pre", Plain::kPre},        {"q", Plain::kInline},         {"s", Plain::kInline},
    {"samp", Plain::kInline},    {"section", Plain::kBlock},    {"small", Plain::kInline},
    {"span", Plain::kInline},    {"strike", Plain::kInline},    {"strong", Plain::kInline},
    {"sub", Plain::kInline},     {"summary", Plain::kBlock},    {"sup", Plain::kInline},
    {"time", Plain::kInline},    {"tt", Plain::kInline},        {"u", Plain::kInline},
    {"ul", Plain::kList},        {"var", Plain::kInline},       {"wbr", Plain::kVoid},
};

const PlainElement* plain_element(std::string_view name) {
  auto it = std::lower_bound(std::begin(kPlainElements), std::end(kPlainElements), name,
                             [](const PlainElement& e, std::string_view n) { return e.name < n; });
  return it != std::end(kPlainElements) && it->name == name ? it : nullptr;
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }
bool is_lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the character at `i` when the parser reads it as it is (ASCII but for "<",
// "&", controls other than tab, line feed and form feed; well-formed UTF-8 but for the C1
// controls, the noncharacters and U+FEFF), 0 otherwise.
std::size_t plain_char(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char c = p[0];
  if (c < 0x80) {
    if (c == '<' || c == '&' || c == 0x7F) return 0;
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\f' ? 1 : 0;
  }
  auto tail = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) && !(c == 0xC2 && p[1] <= 0x9F) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    if (c == 0xEF && ((p[1] == 0xB7 && p[2] >= 0x90 && p[2] <= 0xAF) ||
                      (p[1] == 0xBF && p[2] >= 0xBE) || (p[1] == 0xBB && p[2] == 0xBF))) {
      return 0;
    }
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    if ((p[1] & 0x0F) == 0x0F && p[2] == 0xBF && p[3] >= 0xBE) return 0;
    return 4;
  }
  return 0;
}

// The character one of the references cmark writes stands for, and the reference's length;
// length 0 for any other.
std::pair<char, std::size_t> plain_reference(std::string_view s, std::size_t i) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  for (const auto& [reference, c] : kReferences) {
    if (s.compare(i, reference.size(), reference) == 0) return {c, reference.size()};
  }
  return {'\0', 0};
}

class PlainMarkup {
 public:
  explicit PlainMarkup(std::string& out) : out_(out) {}

  // Appends the sanitised form of `html` and returns true when it is plain markup that closes
  // everything it opens; returns false, with nothing appended, otherwise.
  bool write(std::string_view html) {
    const std::size_t mark = out_.size();
    s_ = html;
    i_ = 0;
    bool ok = true;
    while (ok && i_ < s_.size()) ok = s_[i_] == '<' ? tag() : text();
    if (ok && depth_ == 0) return true;
    out_.resize(mark);
    return false;
  }

 private:
  struct Open {
    const PlainElement* element;
    std::string_view kept;  // the allow-list's name; empty when only the content is kept
  };
  struct Attribute {
    std::string_view name;
    std::string_view value;  // as written, references included
  };

  // Bounds that keep a stretch well inside what the parser's nesting guard lets through.
  static constexpr std::size_t kMaxDepth = 64;
  static constexpr std::size_t kMaxTags = kMaxNesting;
  static constexpr std::size_t kMaxAttributes = 16;

  bool text() {
    std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] != '<') {
      if (s_[i_] == '&') {
        const auto [c, length] = plain_reference(s_, i_);
        if (length == 0) return false;
        append_escaped_text(out_, s_.substr(from, i_ - from));
        append_escaped_text(out_, std::string_view(&c, 1));
        i_ += length;
        from = i_;
        continue;
      }
      const std::size_t length = plain_char(s_, i_);
      if (length == 0) return false;
      i_ += length;
    }
    append_escaped_text(out_, s_.substr(from, i_ - from));
    return true;
  }

  // An attribute value with its references read (in `value_` when it has any: valid until the
  // next call).
  std::string_view value(std::string_view raw) {
    if (raw.find('&') == std::string_view::npos) return raw;
    value_.clear();
    for (std::size_t i = 0; i < raw.size();) {
      const auto [c, length] = plain_reference(raw, i);
      if (length == 0) {
        value_ += raw[i++];
      } else {
        value_ += c;
        i += length;
      }
    }
    return value_;
  }

  std::string_view name(bool attribute) {
    const std::size_t from = i_;
    if (i_ < s_.size() && is_lower_alpha(s_[i_])) ++i_;
    while (i_ < s_.size() &&
           (is_lower_alpha(s_[i_]) || is_digit(s_[i_]) || (attribute && s_[i_] == '-'))) {
      ++i_;
    }
    return s_.substr(from, i_ - from);
  }

  bool tag() {
    if (++tags_ > kMaxTags) return false;
    ++i_;  // "<"
    if (i_ < s_.size() && s_[i_] == '/') {
      ++i_;
      const std::string_view closing = name(false);
      if (i_ >= s_.size() || s_[i_] != '>' || depth_ == 0) return false;
      ++i_;
      const Open& open = open_[depth_ - 1];
      if (open.element->name != closing) return false;
      if (!open.kept.empty()) {
        out_ += "</";
        out_ += open.kept;
        out_ += '>';
      }
      close(open);
      return true;
    }
    const PlainElement* element = plain_element(name(false));
    if (element == nullptr) return false;
    Attribute attributes[kMaxAttributes];
    std::size_t count = 0;
    for (;;) {
      const std::size_t space = i_;
      while (i_ < s_.size() && is_tag_space(s_[i_])) ++i_;
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '>') break;
      if (s_[i_] == '/') {
        // "/>" closes a void element as ">" does, and is read as ">" on any other.
        if (i_ + 1 >= s_.size() || s_[i_ + 1] != '>') return false;
        ++i_;
        break;
      }
      if (i_ == space || count == kMaxAttributes) return false;
      Attribute& attribute = attributes[count];
      attribute.name = name(true);
      if (attribute.name.empty()) return false;
      for (std::size_t k = 0; k < count; ++k) {
        if (attributes[k].name == attribute.name) return false;
      }
      attribute.value = {};
      if (i_ < s_.size() && s_[i_] == '=') {
        if (++i_ >= s_.size() || s_[i_] != '"') return false;
        const std::size_t from = ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
          if (s_[i_] == '&') {
            const std::size_t length = plain_reference(s_, i_).second;
            if (length == 0) return false;
            i_ += length;
            continue;
          }
          const std::size_t length = plain_char(s_, i_);
          if (length == 0) return false;
          i_ += length;
        }
        if (i_ >= s_.size()) return false;
        attribute.value = s_.substr(from, i_ - from);
        ++i_;  // closing quote
      }
      ++count;
    }
    ++i_;  // ">"
    const Plain kind = element->kind;
    const bool is_void = kind == Plain::kVoid || kind == Plain::kCheckBox || kind == Plain::kRule;
    if (!allowed_here(kind)) return false;
    if (kind == Plain::kPre && i_ < s_.size() && s_[i_] == '\n') return false;

    if (kind == Plain::kCheckBox) {
      const Attribute* type = nullptr;
      bool checked = false;
      for (std::size_t k = 0; k < count; ++k) {
        if (attributes[k].name == "type") type = &attributes[k];
        if (attributes[k].name == "checked") checked = true;
      }
      if (type != nullptr) write_check_box(out_, value(type->value), checked);
      return true;
    }
    const std::string_view kept = allowed_element(element->name);
    if (!kept.empty()) {
      out_ += '<';
      out_ += kept;
      for (std::size_t k = 0; k < count; ++k) {
        write_attribute(out_, kept, attributes[k].name, value(attributes[k].value), UrlRule::kBody);
      }
      if (kept == "a") out_ += " rel=\"noopener noreferrer\"";
      out_ += '>';
    }
    if (is_void) return true;
    if (depth_ == kMaxDepth) return false;
    open_[depth_++] = Open{element, kept};
    if (kind == Plain::kParagraph) ++paragraphs_;
    if (kind == Plain::kHeading) ++headings_;
    if (kind == Plain::kLink) ++links_;
    return true;
  }

  // Whether an element of `kind` may start here for its parse to be the plain one.
  bool allowed_here(Plain kind) const {
    switch (kind) {
      case Plain::kInline:
      case Plain::kVoid:
      case Plain::kCheckBox:
        return true;
      case Plain::kLink:
        return links_ == 0;
      case Plain::kHeading:
        return paragraphs_ == 0 && headings_ == 0;
      case Plain::kItem:
        return depth_ > 0 && open_[depth_ - 1].element->kind == Plain::kList;
      case Plain::kParagraph:
      case Plain::kBlock:
      case Plain::kList:
      case Plain::kRule:
      case Plain::kPre:
        return paragraphs_ == 0;
    }
    return false;
  }

  void close(const Open& open) {
    if (open.element->kind == Plain::kParagraph) --paragraphs_;
    if (open.element->kind == Plain::kHeading) --headings_;
    if (open.element->kind == Plain::kLink) --links_;
    --depth_;
  }

  std::string& out_;
  std::string_view s_;
  std::size_t i_ = 0;
  Open open_[kMaxDepth];
  std::size_t depth_ = 0;
  std::size_t tags_ = 0;
  std::size_t paragraphs_ = 0;  // open p elements
  std::size_t headings_ = 0;    // open h1 to h6 elements
  std::size_t links_ = 0;       // open a elements
  std::string value_;           // an attribute value with its references read
};

}  // namespace

Fragment sanitize_stretch(std::string_view html, std::string& out, bool last) {
  // Plain markup needs no parse: it closes what it opens, whatever follows.
  if (PlainMarkup(out).write(html)) return Fragment::closed;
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
