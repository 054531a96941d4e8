// Markdown as a message body shows it, written from cmark-gfm's tree. What cmark generates from
// Markdown is a small, well-formed set of elements: it is written here directly, in the form the
// sanitiser would give cmark's HTML for it (the same escaping, the same URL rule, the attributes
// it keeps). Only the top-level blocks that hold raw HTML go through cmark's HTML renderer and
// the sanitiser, joined with their neighbours for as long as the raw HTML leaves something open.
#include <cmark-gfm-core-extensions.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "allow_list.h"
#include "cmark_document.h"
#include "nesting.h"
#include "fragment.h"
#include "vyr/render/markdown.h"

// The extensions library exports its node types without declaring them in a header.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
extern cmark_node_type CMARK_NODE_STRIKETHROUGH;
}

namespace vyr::render {
namespace {

// Bytes that text escaping must look at: markup characters, carriage returns, the controls
// the HTML parser replaces, the lead bytes of U+00A0, the C1 controls and the noncharacters,
// and the single bytes FE and FF that cmark writes for U+FFFE and U+FFFF.
struct SpecialBytes {
  bool table[256] = {};
  constexpr SpecialBytes() {
    for (int c = 0; c < 0x20; ++c) table[c] = c != '\t' && c != '\n' && c != '\f';
    for (unsigned char c : {'&', '<', '>', '"', '\x7f'}) table[c] = true;
    table[0xC2] = table[0xEF] = true;
    for (int c = 0xF0; c <= 0xF4; ++c) table[c] = true;
    table[0xFE] = table[0xFF] = true;
  }
};
constexpr SpecialBytes kSpecial;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes a URL keeps as they are; cmark percent-encodes the others.
struct UrlSafeBytes {
  bool table[256] = {};
  constexpr UrlSafeBytes() {
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (unsigned char c : std::string_view("!#$%&'()*+,-./:;=?@_~")) table[c] = true;
  }
};
constexpr UrlSafeBytes kUrlSafe;

// Elements that the nesting guard in front of the HTML parser does not count.
bool uncounted(std::string_view tag) {
  return tag == "p" || tag == "li" || tag == "tr" || tag == "td" || tag == "th" || tag == "thead" ||
         tag == "tbody";
}

struct Open {
  std::string_view tag;
  bool written;
};

class TreeWriter {
 public:
  // The node types this writer generates itself: all but raw HTML and what the options leave
  // off (footnotes) or only the API makes (custom nodes).
  static bool writes(cmark_node_type type) {
    switch (type) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_CUSTOM_BLOCK:
      case CMARK_NODE_CUSTOM_INLINE:
      case CMARK_NODE_FOOTNOTE_DEFINITION:
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        return false;
      default:
        return type != CMARK_NODE_NONE;
    }
  }

  static bool writes_all(cmark_node* block) {
    cmark_iter* iter = cmark_iter_new(block);
    bool ok = true;
    for (cmark_event_type ev; ok && (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
      ok = ev != CMARK_EVENT_ENTER || writes(cmark_node_get_type(cmark_iter_get_node(iter)));
    }
    cmark_iter_free(iter);
    return ok;
  }

  TreeWriter(std::string& out, cmark_syntax_extension* tasklist) : out_(out), tasklist_(tasklist) {
    open_.reserve(32);
  }

  // Writes the top-level `block`. False, with `out` as it was, when the block holds raw HTML
  // (or anything else this writer does not generate itself).
  bool block(cmark_node* block) {
    const std::size_t mark = out_.size();
    // Depth first, as cmark's iterator goes (walked by hand: the iterator costs more than the
    // writing of a short block): each node entered, then its children, then left.
    bool ok = true;
    for (cmark_node* node = block; ok;) {
      ok = enter(node);
      if (!ok) break;
      // An image's content went into its alt text.
      cmark_node* child =
          cmark_node_get_type(node) == CMARK_NODE_IMAGE ? nullptr : cmark_node_first_child(node);
      if (child != nullptr) {
        node = child;
        continue;
      }
      // Leaves the node, then each parent whose last child it was, up to the next sibling.
      for (;;) {
        leave(node);
        if (node == block) {
          node = nullptr;
          break;
        }
        if (cmark_node* next = cmark_node_next(node)) {
          node = next;
          break;
        }
        node = cmark_node_parent(node);
      }
      if (node == nullptr) break;
    }
    if (!ok) {
      out_.resize(mark);
      open_.clear();
      depth_ = 0;
      cr_pending_ = false;
      table_body_open_ = in_header_ = false;
    }
    line_start_ = true;  // every block of cmark's ends with a line feed
    return ok;
  }

 private:
  // Markup of ours. A line feed right after a carriage return of the text is the same line
  // break to the HTML parser.
  void put(std::string_view s) {
    if (cr_pending_ && !s.empty() && s.front() == '\n') s.remove_prefix(1);
    cr_pending_ = false;
    out_.append(s);
  }

  // cmark writes a line feed before most blocks unless its output already ends with one.
  void cr() {
    if (!line_start_) put("\n");
    line_start_ = true;
  }

  void markup(std::string_view s) {
    put(s);
    if (!s.empty()) line_start_ = s.back() == '\n';
  }

  // Text as cmark escapes it and the sanitiser writes it back after parsing: markup characters
  // as references (the quote only in attribute values), U+00A0 as &nbsp;, line breaks as line
  // feeds, and what the parser replaces (controls, C1 controls, noncharacters) as U+FFFD.
  void text(std::string_view s, bool attribute) {
    if (s.empty()) return;
    if (cr_pending_ && s.front() == '\n') s.remove_prefix(1);
    cr_pending_ = false;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = p[i];
      if (!kSpecial.table[c]) continue;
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
          if (!attribute) continue;
          ref = "&quot;";
          break;
        case '\r':
          ref = "\n";
          if (i + 1 < n && p[i + 1] == '\n') width = 2;
          if (i + 1 == n) cr_pending_ = true;
          break;
        case 0xC2:
          if (i + 1 >= n) continue;
          if (p[i + 1] == 0xA0) {
            ref = "&nbsp;";
          } else if (p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
            ref = kReplacement;
          } else {
            continue;
          }
          width = 2;
          break;
        case 0xEF:
          // U+FDD0..U+FDEF, U+FFFE and U+FFFF.
          if (i + 2 >= n) continue;
          if ((p[i + 1] == 0xB7 && p[i + 2] >= 0x90 && p[i + 2] <= 0xAF) ||
              (p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF))) {
            ref = kReplacement;
            width = 3;
            break;
          }
          continue;
        case 0xFE:
        case 0xFF:
          ref = kReplacement;
          break;
        default:
          if (c >= 0xF0) {
            // U+1FFFE, U+1FFFF and their like in every plane.
            if (i + 3 >= n || (p[i + 1] & 0x0F) != 0x0F || p[i + 2] != 0xBF ||
                (p[i + 3] != 0xBE && p[i + 3] != 0xBF)) {
              continue;
            }
            width = 4;
          }
          ref = kReplacement;  // a control character
      }
      out_.append(s.substr(from, i - from));
      out_.append(ref);
      from = i + width;
      i += width - 1;
    }
    out_.append(s.substr(from));
    line_start_ = s.back() == '\n';
  }

  void literal_text(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    if (literal) text(literal, false);
  }

  // A URL attribute as cmark writes it (percent-encoding all but the URL characters) and the
  // sanitiser keeps it: only when it passes the scheme rule.
  void url_attribute(std::string_view name, const char* url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string& value = url_;
    value.clear();
    const char* run = url ? url : "";
    const char* q = run;
    for (; *q; ++q) {
      const auto c = static_cast<unsigned char>(*q);
      if (kUrlSafe.table[c]) continue;
      value.append(run, q);
      const char escaped[] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
      value.append(escaped, sizeof escaped);
      run = q + 1;
    }
    value.append(run, q);
    if (!url_allowed(value)) return;
    put(" ");
    put(name);
    put("=\"");
    text(value, true);
    put("\"");
  }

  void title_attribute(cmark_node* node) {
    const char* title = cmark_node_get_title(node);
    if (title == nullptr || *title == '\0') return;
    put(" title=\"");
    text(title, true);
    put("\"");
  }

  // Image descriptions are written as plain text: the text of what they hold, line breaks as
  // spaces.
  void alt_text(cmark_node* image, std::string& alt) {
    cmark_iter* iter = cmark_iter_new(image);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* node = cmark_iter_get_node(iter);
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
          if (const char* literal = cmark_node_get_literal(node)) alt += literal;
          break;
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_SOFTBREAK:
          alt += ' ';
          break;
        default:
          break;
      }
    }
    cmark_iter_free(iter);
  }

  // Start tag of an element that nests; past the depth the sanitiser's nesting guard allows,
  // the element is left out and its content joins its parent.
  // True when the element is written; its start tag is then the caller's to write.
  bool push(std::string_view tag) {
    const bool counted = !uncounted(tag);
    const bool written = !counted || depth_ < kMaxNesting;
    if (written && counted) ++depth_;
    open_.push_back(Open{tag, written});
    return written;
  }

  void open(std::string_view tag, std::string_view start_tag) {
    if (push(tag)) markup(start_tag);
  }

  void close(std::string_view end_tag) {
    Open o = open_.back();
    open_.pop_back();
    if (!o.written) return;
    if (!uncounted(o.tag)) --depth_;
    markup(end_tag);
  }

  bool tight_paragraph(cmark_node* node) {
    cmark_node* parent = cmark_node_parent(node);
    cmark_node* grandparent = parent ? cmark_node_parent(parent) : nullptr;
    return grandparent && cmark_node_get_type(grandparent) == CMARK_NODE_LIST &&
           cmark_node_get_list_tight(grandparent);
  }

  bool enter(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (!writes(type)) return false;
    switch (type) {
      case CMARK_NODE_BLOCK_QUOTE:
        cr();
        open("blockquote", "<blockquote>\n");
        return true;
      case CMARK_NODE_LIST: {
        cr();
        if (cmark_node_get_list_type(node) == CMARK_BULLET_LIST) {
          open("ul", "<ul>\n");
        } else if (int start = cmark_node_get_list_start(node); start == 1) {
          open("ol", "<ol>\n");
        } else {
          char tag[40];
          std::snprintf(tag, sizeof tag, "<ol start=\"%d\">\n", start);
          open("ol", tag);
        }
        return true;
      }
      case CMARK_NODE_ITEM:
        cr();
        // A task item's check box is not an allowed element: a text mark shows its state, as
        // the sanitiser writes for a check box.
        if (tasklist_ && cmark_node_get_syntax_extension(node) == tasklist_) {
          open("li", cmark_gfm_extensions_get_tasklist_item_checked(node) ? "<li>\u2611 "
                                                                          : "<li>\u2610 ");
        } else {
          open("li", "<li>");
        }
        return true;
      case CMARK_NODE_HEADING: {
        static constexpr std::string_view kTags[] = {"h1", "h2", "h3", "h4", "h5", "h6"};
        static constexpr std::string_view kStarts[] = {"<h1>", "<h2>", "<h3>",
                                                       "<h4>", "<h5>", "<h6>"};
        int level = cmark_node_get_heading_level(node);
        if (level < 1 || level > 6) return false;
        cr();
        open(kTags[level - 1], kStarts[level - 1]);
        return true;
      }
      case CMARK_NODE_CODE_BLOCK:
        // The language class is not kept.
        cr();
        open("pre", "<pre>");
        open("code", "<code>");
        literal_text(node);
        close("</code>");
        close("</pre>\n");
        return true;
      case CMARK_NODE_THEMATIC_BREAK:
        cr();
        markup("<hr>\n");
        return true;
      case CMARK_NODE_PARAGRAPH:
        if (!tight_paragraph(node)) {
          cr();
          open("p", "<p>");
        }
        return true;
      case CMARK_NODE_TEXT:
        literal_text(node);
        return true;
      case CMARK_NODE_LINEBREAK:
        markup("<br>\n");
        return true;
      case CMARK_NODE_SOFTBREAK:
        markup("\n");
        return true;
      case CMARK_NODE_CODE:
        open("code", "<code>");
        literal_text(node);
        close("</code>");
        return true;
      case CMARK_NODE_EMPH:
        open("em", "<em>");
        return true;
      case CMARK_NODE_STRONG:
        open("strong", "<strong>");
        return true;
      case CMARK_NODE_LINK:
        if (push("a")) {
          markup("<a");
          url_attribute("href", cmark_node_get_url(node));
          title_attribute(node);
          markup(" rel=\"noopener noreferrer\">");
        }
        return true;
      case CMARK_NODE_IMAGE: {
        std::string alt;
        alt_text(node, alt);
        markup("<img");
        url_attribute("src", cmark_node_get_url(node));
        put(" alt=\"");
        text(alt, true);
        put("\"");
        title_attribute(node);
        markup(">");
        return true;
      }
      default:
        break;
    }
    if (type == CMARK_NODE_TABLE) {
      cr();
      open("table", "<table>");
      table_body_open_ = false;
      return true;
    }
    if (type == CMARK_NODE_TABLE_ROW) {
      cr();
      if (cmark_gfm_extensions_get_table_row_is_header(node)) {
        in_header_ = true;
        open("thead", "<thead>");
        cr();
      } else if (!table_body_open_) {
        open("tbody", "<tbody>");
        cr();
        table_body_open_ = true;
      }
      open("tr", "<tr>");
      return true;
    }
    if (type == CMARK_NODE_TABLE_CELL) {
      cr();
      open(in_header_ ? "th" : "td", in_header_ ? "<th>" : "<td>");
      return true;
    }
    if (type == CMARK_NODE_STRIKETHROUGH) {
      open("del", "<del>");
      return true;
    }
    return false;  // raw HTML, or a node this writer does not know
  }

  void leave(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    switch (type) {
      case CMARK_NODE_BLOCK_QUOTE:
        cr();
        close("</blockquote>\n");
        return;
      case CMARK_NODE_LIST:
        close(cmark_node_get_list_type(node) == CMARK_BULLET_LIST ? "</ul>\n" : "</ol>\n");
        return;
      case CMARK_NODE_ITEM:
        close("</li>\n");
        return;
      case CMARK_NODE_HEADING: {
        static constexpr std::string_view kEnds[] = {"</h1>\n", "</h2>\n", "</h3>\n",
                                                     "</h4>\n", "</h5>\n", "</h6>\n"};
        close(kEnds[cmark_node_get_heading_level(node) - 1]);  // 1 to 6: checked on entering
        return;
      }
      case CMARK_NODE_PARAGRAPH:
        if (!tight_paragraph(node)) close("</p>\n");
        return;
      case CMARK_NODE_EMPH:
        close("</em>");
        return;
      case CMARK_NODE_STRONG:
        close("</strong>");
        return;
      case CMARK_NODE_LINK:
        close("</a>");
        return;
      default:
        break;
    }
    if (type == CMARK_NODE_TABLE) {
      if (table_body_open_) {
        cr();
        close("</tbody>");
        cr();
      }
      table_body_open_ = false;
      cr();
      close("</table>");
      cr();
    } else if (type == CMARK_NODE_TABLE_ROW) {
      cr();
      close("</tr>");
      if (cmark_gfm_extensions_get_table_row_is_header(node)) {
        cr();
        close("</thead>");
        in_header_ = false;
      }
    } else if (type == CMARK_NODE_TABLE_CELL) {
      close(open_.back().tag == "th" ? "</th>" : "</td>");
    } else if (type == CMARK_NODE_STRIKETHROUGH) {
      close("</del>");
    }
  }

  std::string& out_;
  cmark_syntax_extension* tasklist_;
  std::vector<Open> open_;
  std::string url_;               // the URL being written, kept for its capacity
  std::size_t depth_ = 0;         // written elements the nesting guard counts
  bool line_start_ = true;        // cmark's output so far ends with a line feed (or is empty)
  bool cr_pending_ = false;       // the text written last ended with a carriage return
  bool table_body_open_ = false;  // cmark keeps these two for the table being written
  bool in_header_ = false;
};

// Writes the document: each top-level block directly when it can, the others through the
// sanitiser in pieces that end where they began.
std::string render_document(cmark_node* doc, cmark_llist* extensions, std::size_t input_size) {
  std::vector<cmark_node*> blocks;
  for (cmark_node* b = cmark_node_first_child(doc); b; b = cmark_node_next(b)) blocks.push_back(b);
  std::string out;
  // Reserved once: HTML runs a little longer than its Markdown, and growing a megabyte by
  // doubling copies it several times over and touches fresh pages each time.
  out.reserve(input_size + input_size / 2 + 256);
  TreeWriter writer(out, cmark_find_syntax_extension("tasklist"));
  // Whether a block can be written directly, found only as far as needed.
  std::vector<signed char> direct(blocks.size(), -1);
  auto writable = [&](std::size_t i) {
    if (direct[i] < 0) direct[i] = TreeWriter::writes_all(blocks[i]) ? 1 : 0;
    return direct[i] == 1;
  };
  std::size_t i = 0;
  while (i < blocks.size()) {
    if (direct[i] != 0 && writer.block(blocks[i])) {
      ++i;
      continue;
    }
    direct[i] = 0;
    // The piece grows over the blocks after it up to the next one with raw HTML until it ends
    // where it began; it is tried again only once it has doubled, so that a piece that never
    // closes costs a few parses of the rest of the document rather than one per block.
    std::string piece = render_html(blocks[i], extensions);
    std::size_t end = i + 1;
    std::size_t tried = 0;
    for (;;) {
      if (end == blocks.size()) {
        sanitize_stretch(piece, out, true);
        break;
      }
      if (piece.size() >= 2 * tried) {
        tried = piece.size();
        if (sanitize_stretch(piece, out, false) == Fragment::closed) break;
      }
      std::size_t next = end;
      while (next < blocks.size() && writable(next)) ++next;
      // Up to the next block with raw HTML, or to the end when none is left.
      const std::size_t until = next == blocks.size() ? next : next + 1;
      for (; end < until; ++end) piece += render_html(blocks[end], extensions);
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string markdown_to_safe_html(std::string_view markdown) {
  try {
    std::string html;
    with_document(markdown, [&](cmark_node* doc, cmark_llist* extensions) {
      html = render_document(doc, extensions, markdown.size());
    });
    return html;
  } catch (const std::exception&) {
    return std::string();  // out of memory: nothing to show rather than let it escape
  }
}

}  // namespace vyr::render
