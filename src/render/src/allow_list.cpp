/*
 * Answers the sanitiser's questions from fixed tables: whether an HTML or SVG element is kept,
 * whether its content is dropped with it, which attributes it may carry, and whether an
 * attribute's URL value has an accepted scheme. Element lookups return the table's own
 * string_view, so the result outlives the caller's name. The functions share no state and may be
 * called in any order.
 */
#include "allow_list.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace vyr::render {
namespace {

// The base list, plus the drawing elements a body may carry as inline SVG.
constexpr std::string_view kElements[] = {
    "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br",
    "caption", "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn",
    "div", "dl", "dt", "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6",
    "header", "hgroup", "hr", "i", "img", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p",
    "pre", "q", "rp", "rt", "rtc", "ruby", "s", "samp", "small", "span", "strike", "strong", "sub",
    "summary", "sup", "table", "tbody", "td", "th", "thead", "time", "tr", "tt", "u", "ul", "var",
    "wbr",
    // inline SVG
    "svg", "path", "g", "circle", "ellipse", "rect", "line"};
// Fails the build when an entry is added or removed without changing the count: 75 HTML names plus
// 7 SVG names.
static_assert(std::size(kElements) == 75 + 7);

struct ElementAttributes {
  std::string_view element;
  std::initializer_list<std::string_view> attributes;
};

// Per-element attributes. tfoot is absent: it is not an allowed element.
const ElementAttributes kAttributes[] = {
    {"a", {"href", "hreflang"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"ins", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "title", "width"}},
    {"ol", {"start"}},
    {"q", {"cite"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"thead", {"align", "char", "charoff"}},
    {"tr", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
};

template <class List>
bool contains(const List& list, std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The match is exact and case-sensitive: "DIV" returns empty, so callers must pass lowercase
// names.
std::string_view allowed_element(std::string_view name) {
  auto it = std::find(std::begin(kElements), std::end(kElements), name);
  return it == std::end(kElements) ? std::string_view() : *it;
}

std::string_view allowed_svg_element(std::string_view name) {
  static constexpr std::string_view kSvg[] = {"svg",     "path", "g",    "circle",
                                              "ellipse", "rect", "line", "a"};
  auto it = std::find(std::begin(kSvg), std::end(kSvg), name);
  return it == std::end(kSvg) ? std::string_view() : *it;
}

bool content_dropped(std::string_view name) { return name == "script" || name == "style"; }

bool attribute_allowed(std::string_view element, std::string_view attribute) {
  // These two pass for any element name, even one with no entry below. Other attributes need the
  // element's own entry: ("img", "src") is true, ("span", "src") is false.
  if (attribute == "lang" || attribute == "title") return true;
  for (const auto& entry : kAttributes) {
    // The first entry with this name decides. No element is listed twice.
    if (entry.element == element) return contains(entry.attributes, attribute);
  }
  return false;
}

bool is_url_attribute(std::string_view attribute) {
  return attribute == "href" || attribute == "src" || attribute == "cite";
}

// Follows the URL parser's scheme states: leading and trailing C0 controls and spaces are
// stripped, tabs and line breaks anywhere are ignored, and a scheme is an ASCII letter followed
// by letters, digits, "+", "-" or "." up to the first ":". Anything else is relative.
bool url_allowed(std::string_view value, UrlRule rule) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && static_cast<unsigned char>(value[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
  std::string scheme;
  for (std::size_t i = begin; i < end; ++i) {
    char c = value[i];
    // These are skipped in the middle too, so "java\tscript:x" yields the scheme "javascript" and
    // is refused.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (scheme.empty()) {
      // A first character that is not a letter, such as "/" in "/img.png" or "#" in "#top", makes
      // the value relative. Relative values are accepted for bodies and refused under kHttpsOnly.
      if (!is_ascii_alpha(c)) return rule == UrlRule::kBody;
      // Lowered so that "HTTPS:" compares equal to "https".
      scheme += ascii_lower(c);
      continue;
    }
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      scheme += ascii_lower(c);
      continue;
    }
    if (c == ':') {
      if (rule == UrlRule::kHttpsOnly) return scheme == "https";
      return scheme == "https" || scheme == "http" || scheme == "data";
    }
    // Any other character before a colon means there is no scheme, so the value counts as
    // relative. Examples are the space in "a b:c" and the "/" in "x/y:z".
    return rule == UrlRule::kBody;
  }
  // Reached when there is no colon at all, including an empty or all-blank value. Such a value
  // counts as relative.
  return rule == UrlRule::kBody;
}

}  // namespace vyr::render
