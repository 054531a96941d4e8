#include "nesting.h"

#include <algorithm>
#include <vector>

namespace vyr::render {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

template <std::size_t N>
bool one_of(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Elements that never hold children, and those a following sibling or parent end closes.
constexpr std::string_view kNoNesting[] = {
    "area",     "base",  "basefont", "bgsound", "br",       "col",  "embed", "frame",
    "hr",       "image", "img",      "input",   "keygen",   "link", "meta",  "param",
    "source",   "track", "wbr",      "p",       "li",       "dt",   "dd",    "option",
    "optgroup", "tr",    "td",       "th",      "rb",       "rp",   "rt",    "rtc",
    "tbody",    "thead", "tfoot",    "caption", "colgroup", "html", "head",  "body"};

// Elements whose content the tokenizer reads as text up to their own end tag. (noscript is
// not among them: the parser runs without scripting and reads its content as markup.)
constexpr std::string_view kRawText[] = {"script", "style",  "textarea", "title",
                                         "xmp",    "iframe", "noembed",  "noframes"};

// Formatting elements: their end tag may leave the elements opened inside them open (the
// parser moves those out instead), so it closes only the element itself here.
constexpr std::string_view kFormatting[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                            "nobr", "s", "small", "strike", "strong", "tt",   "u"};

// Elements inside SVG or MathML where the HTML rules apply again.
constexpr std::string_view kIntegrationPoints[] = {
    "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"};

// One open element of the estimate, and whether its content is foreign (SVG or MathML), where
// "/>" closes an element and raw-text elements do not exist.
struct Open {
  std::string name;
  bool foreign;
};

// Reads a tag name starting at `i`; lower-cased.
std::string read_name(std::string_view s, std::size_t& i) {
  std::string name;
  while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') name += lower(s[i++]);
  return name;
}

// From inside a tag, finds its closing ">" (quoted attribute values may hold one). Returns
// s.size() when the tag does not end.
std::size_t tag_end(std::string_view s, std::size_t i) {
  bool after_equals = false;
  while (i < s.size()) {
    char c = s[i];
    if (c == '>') return i;
    if (c == '=') {
      after_equals = true;
    } else if (after_equals && (c == '"' || c == '\'')) {
      std::size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return s.size();
      i = close;
      after_equals = false;
    } else if (!is_space(c)) {
      after_equals = false;
    }
    ++i;
  }
  return s.size();
}

// Position of the "</name" that ends a raw-text element, any capitalisation; s.size() if none.
std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (s.size() - i - 2 < name.size()) break;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(s[i + 2 + k]) == name[k];
    if (same) return i;
  }
  return s.size();
}

}  // namespace

std::string limit_nesting(std::string_view s, std::size_t max_depth) {
  // No start tag nests deeper than the number of "<" in the text: the common short piece of
  // raw HTML needs no closer look.
  if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '<')) <= max_depth) {
    return std::string(s);
  }
  std::vector<Open> open;
  std::vector<std::size_t> too_deep;
  std::size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      std::size_t end = s.find('>', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
      continue;
    }
    if (i + 2 < s.size() && s[i + 1] == '/' && is_alpha(s[i + 2])) {
      std::size_t j = i + 2;
      std::string name = read_name(s, j);
      auto it =
          std::find_if(open.rbegin(), open.rend(), [&](const Open& o) { return o.name == name; });
      if (it == open.rend() && !too_deep.empty() && !one_of(kNoNesting, name) &&
          !one_of(kRawText, name)) {
        // Most likely the end of a start tag made text above. Left as a tag it would make the
        // parser search its whole stack of open elements for nothing, once per tag.
        too_deep.push_back(i);
      } else if (it != open.rend()) {
        auto first = it.base() - 1;
        if (one_of(kFormatting, name)) {
          open.erase(first);
        } else {
          open.erase(first, open.end());
        }
      }
      i = tag_end(s, j);
      continue;
    }
    if (i + 1 < s.size() && is_alpha(s[i + 1])) {
      std::size_t start = i;
      std::size_t j = i + 1;
      std::string name = read_name(s, j);
      std::size_t end = tag_end(s, j);
      bool self_closing = end < s.size() && s[end - 1] == '/';
      i = end;
      bool foreign = !open.empty() && open.back().foreign;
      if (!foreign && one_of(kRawText, name)) {
        i = raw_text_end(s, end, name);
        continue;
      }
      if (!foreign && name == "plaintext") break;
      // A self-closed svg or math element opens nothing, even in HTML content.
      if (self_closing && (foreign || name == "svg" || name == "math")) continue;
      if (one_of(kNoNesting, name)) continue;
      if (open.size() >= max_depth) {
        too_deep.push_back(start);
        continue;
      }
      bool content_foreign =
          name == "svg" || name == "math" || (foreign && !one_of(kIntegrationPoints, name));
      open.push_back(Open{std::move(name), content_foreign});
      continue;
    }
    ++i;
  }
  if (too_deep.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 3 * too_deep.size());
  std::size_t from = 0;
  for (std::size_t at : too_deep) {
    out.append(s.substr(from, at - from));
    out += "&lt;";
    from = at + 1;
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace vyr::render
