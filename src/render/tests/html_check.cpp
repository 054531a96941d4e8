/*
 * Implements html_violations by re-parsing the sanitised HTML with Gumbo as a fragment in a div
 * context and walking the tree with an explicit stack. Every element except the root that the
 * fragment parse adds is checked against fixed allow-list tables. check_element adds one message
 * for each forbidden element, namespace, attribute, URL scheme or missing rel. name_of and
 * browser_scheme read a tag name and a URL scheme the way a browser does, so the check sees what
 * the page would see. Comments are reported by the walk itself.
 */
#include "html_check.h"

#include <gumbo.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../src/gumbo_arena.h"

namespace vyr::render::testing {
namespace {

// HTML names allowed in any namespace. The SVG drawing names are here too because name_of returns
// the same string in either namespace. Only kSvgElements limits what may appear inside SVG.
const std::set<std::string> kHtmlElements = {
    "a",        "abbr",       "acronym",    "area",    "article", "aside",   "b",      "bdi",
    "bdo",      "blockquote", "br",         "caption", "center",  "cite",    "code",   "col",
    "colgroup", "data",       "dd",         "del",     "details", "dfn",     "div",    "dl",
    "dt",       "em",         "figcaption", "figure",  "footer",  "h1",      "h2",     "h3",
    "h4",       "h5",         "h6",         "header",  "hgroup",  "hr",      "i",      "img",
    "ins",      "kbd",        "li",         "map",     "mark",    "nav",     "ol",     "p",
    "pre",      "q",          "rp",         "rt",      "rtc",     "ruby",    "s",      "samp",
    "small",    "span",       "strike",     "strong",  "sub",     "summary", "sup",    "table",
    "tbody",    "td",         "th",         "thead",   "time",    "tr",      "tt",     "u",
    "ul",       "var",        "wbr",        "svg",     "path",    "g",       "circle", "ellipse",
    "rect",     "line"};
// Names allowed in the SVG namespace. An HTML-only name such as abbr inside svg is reported by
// check_element even though kHtmlElements lists it.
const std::set<std::string> kSvgElements = {"svg",     "path", "g",    "circle",
                                            "ellipse", "rect", "line", "a"};

// Attributes each element may carry beyond lang and title, which every element may carry. An
// element missing from this map gets only those two.
const std::map<std::string, std::set<std::string>> kAttributes = {
    {"a", {"href", "hreflang", "rel"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"ins", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "width"}},
    {"ol", {"start"}},
    {"q", {"cite"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"thead", {"align", "char", "charoff"}},
    {"tr", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
};

// What a browser takes as the scheme: controls and spaces at both ends and every tab or line
// break removed, then letters/digits/+-. up to a colon, starting with a letter.
std::string browser_scheme(std::string_view url) {
  std::string cleaned;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::size_t b = 0;
  while (b < cleaned.size() && static_cast<unsigned char>(cleaned[b]) <= 0x20) ++b;
  cleaned.erase(0, b);
  // An empty value, or one whose first byte is not a letter, has no scheme. For example,
  // "1javascript:x" returns empty and counts as a relative URL.
  if (cleaned.empty() || !std::isalpha(static_cast<unsigned char>(cleaned[0]))) return "";
  std::string scheme;
  for (char c : cleaned) {
    if (c == ':') return scheme;
    // Any other character ends the search with no scheme. "java script:x" returns empty at the
    // space, just as a browser would take it as a path.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    // Lower-cased as it is collected, so "\tJavaScript:x" yields "javascript".
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Reaching the end without a colon means a relative URL, which is reported as no scheme.
  return "";
}

// The tokenizer's name: up to a tab, line feed, form feed, carriage return, space, "/" or ">".
std::string name_of(const GumboElement& el) {
  // Known tags use Gumbo's normalised name. Unknown ones are read from the source text starting at
  // index 1, which skips the '<'.
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  std::string name;
  const GumboStringPiece& source = el.original_tag;
  // An element with no source text (null data) gets an empty name, which kHtmlElements then
  // reports.
  for (std::size_t i = 1; source.data != nullptr && i < source.length; ++i) {
    char c = source.data[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>') break;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

void check_element(const GumboElement& el, std::vector<std::string>& out) {
  std::string name = name_of(el);
  // MathML is reported whatever its name. A name outside both lists gives two messages inside SVG
  // and one outside it.
  if (el.tag_namespace == GUMBO_NAMESPACE_MATHML) out.push_back("mathml element " + name);
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG && !kSvgElements.count(name)) {
    out.push_back("svg element " + name);
  }
  if (!kHtmlElements.count(name)) out.push_back("element " + name);
  bool has_rel = false;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    std::string attr_name = attr->name;
    std::string value = attr->value;
    // Namespaced attributes such as xlink:href are reported and skip both the name check and the
    // scheme check.
    if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) {
      out.push_back("namespaced attribute " + attr_name + " on " + name);
      continue;
    }
    auto own = kAttributes.find(name);
    bool allowed = attr_name == "lang" || attr_name == "title" ||
                   (own != kAttributes.end() && own->second.count(attr_name));
    if (!allowed) out.push_back("attribute " + attr_name + " on " + name);
    // Only these three attributes carry URLs in the allow-list. A value with no scheme passes; any
    // scheme other than http, https or data is reported.
    if (attr_name == "href" || attr_name == "src" || attr_name == "cite") {
      std::string scheme = browser_scheme(value);
      if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "data") {
        out.push_back("scheme " + scheme + " in " + attr_name + " on " + name);
      }
    }
    // Each rel attribute overwrites has_rel, and the value must match exactly, so "noreferrer
    // noopener" counts as missing.
    if (name == "a" && attr_name == "rel") has_rel = value == "noopener noreferrer";
  }
  // Every a needs the rel, including one without an href.
  if (name == "a" && !has_rel) out.push_back("a without rel=\"noopener noreferrer\"");
}

}  // namespace

std::vector<std::string> html_violations(std::string_view html) {
  // The arena frees the tree; Gumbo's own destructor recurses and deep input would overflow.
  GumboArena arena;
  GumboOptions options = kGumboDefaultOptions;
  arena.install(options);
  // A div-context fragment mirrors where the page places the output, so stray end tags and implied
  // closes resolve as they do there.
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // No parse errors are recorded; only the tree is read.
  options.max_errors = 0;
  GumboOutput* output = arena.parse(options, html.data(), html.size());
  std::vector<std::string> out;
  // An explicit stack rather than recursion, so deep input cannot exhaust the call stack. Visit
  // order is irrelevant because only a flat list of messages is built.
  std::vector<const GumboNode*> stack = {output->root};
  // The first node popped is the fragment root that Gumbo supplies, not part of the input, so it
  // is not checked.
  bool root = true;
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_COMMENT) out.push_back("comment");
    // Text, whitespace and CDATA nodes have nothing to check. Template nodes use the same element
    // layout, so their children are walked too.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    if (!root) check_element(node->v.element, out);
    root = false;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      stack.push_back(static_cast<const GumboNode*>(children.data[i]));
    }
  }
  return out;
}

}  // namespace vyr::render::testing
