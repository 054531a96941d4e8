/*
 * Checks that sanitize_stretch, run on a stretch of raw HTML alone, writes what sanitize_html
 * writes for the same markup. expect_as_parsed holds every check. A stretch reported closed must
 * equal sanitize_html's output, and must still equal it when more markup follows. A stretch not
 * reported closed must write nothing. With the flag set, the output must always match
 * sanitize_html and show no html_violations. One test feeds hand-written shapes and near misses;
 * the other feeds 4000 seeded random nestings and stops at the first failure.
 */
#include "../src/fragment.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "html_check.h"
#include "vyr/render/sanitize.h"

namespace vyr::render {
namespace {

// A stretch is written as the sanitiser writes it alone, and when it says it closed, what
// follows it parses as if it stood alone too (nothing left open for it to land in).
void expect_as_parsed(const std::string& html) {
  // These suffixes would land inside anything the stretch left open: inline text, a paragraph and
  // list item, an unclosed bold, and a stray paragraph end tag.
  static const char* const kAfter[] = {"<i>x</i>y", "<p>p</p>t<li>l", "<b>b", "q</p>"};
  std::string out;
  const Fragment verdict = sanitize_stretch(html, out, false);
  if (verdict == Fragment::closed) {
    EXPECT_EQ(out, sanitize_html(html)) << ::testing::PrintToString(html);
    for (const char* after : kAfter) {
      // Sanitising the joined input must equal the two outputs concatenated, so the stretch's
      // verdict cannot hide an open element.
      EXPECT_EQ(sanitize_html(html + after), out + sanitize_html(after))
          << ::testing::PrintToString(html) << " then " << after;
    }
  } else {
    // A stretch not reported closed is left entirely to the caller, so it must write nothing.
    EXPECT_EQ(out, "") << ::testing::PrintToString(html);
  }
  std::string last;
  // With the flag set, the verdict is not checked: whatever it is, the output must equal the
  // whole-document sanitiser's.
  sanitize_stretch(html, last, true);
  EXPECT_EQ(last, sanitize_html(html)) << ::testing::PrintToString(html);
  // An empty list means the final output broke none of the rules html_violations checks.
  EXPECT_EQ(testing::html_violations(last), std::vector<std::string>());
}

// Raw HTML as bodies carry it and cmark writes it: most of it is plain markup that closes what
// it opens, some of it only nearly so.
TEST(RenderStretch, PlainMarkupIsWrittenAsTheParserReadsIt) {
  const std::vector<std::string> shapes = {
      "<p align=\"center\"><img src=\"https://img.example.com/logo.png\" alt=\"logo\" "
      "width=\"120\"></p>\n",
      "<h1 align=\"center\">Title <sub>x</sub></h1>\n",
      "<div><b>b</b> &amp; <a href=\"/x?a=1&amp;b=2\" title=\"&quot;t&quot;\">x</a></div>\n",
      "<details open>\n<summary>s</summary>\n<p>body</p>\n</details>\n",
      "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
      "<li><input type=\"CheckBox\" /> todo</li>\n</ul>\n",
      "<pre><code>fn x() {}\n</code></pre>\n",
      "<p>a<br />b<hr></p>",
      "<p><a href=\"javascript:x()\">j</a><img src=\"data:image/png;base64,AA==\" /></p>",
      "<blockquote>\n<p>quoted <img src=\"https://img.example.com/a.png\" alt=\"a\" "
      "onerror=\"x()\"> text</p>\n</blockquote>\n",
      "<p>caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80 &lt;tag&gt; \"q\" > end</p>\n",
      // Near misses: each goes to the parser.
      "<p>a<p>b</p>",
      "<p><div>x</div></p>",
      "<b><i>x</b></i>",
      "<a href=\"/a\"><a href=\"/b\">x</a></a>",
      "<h1><h2>x</h2></h1>",
      "<li>x</li>",
      "<pre>\nx</pre>",
      "<P>x</P>",
      "<span title='x'>y</span>",
      "<span title=x>y</span>",
      "<span title=\"x\"title=\"y\">z</span>",
      "<span title=\"a\" title=\"b\">z</span>",
      "<span>&copy;</span>",
      "<span>&#60;</span>",
      "<span>a\rb</span>",
      "<span>a\x01</span>",
      "<span>\xc2\x85</span>",
      "<span>\xef\xbb\xbf</span>",
      "<span>\xef\xb7\x90</span>",
      "<table><tr><td>x</td></tr></table>",
      "<form><input></form>",
      "<svg><g></g></svg>",
      "<script>x</script>",
      "<!-- c -->",
      "<span/>",
      "<br></br>",
      "<span>open",
      "x</span>",
      "<textarea>\n\n</textarea>",
  };
  for (const auto& html : shapes) expect_as_parsed(html);
}

TEST(RenderStretch, GeneratedMarkupIsWrittenAsTheParserReadsIt) {
  const char* const elements[] = {"p",  "div",     "span",  "b",      "i",   "em",
                                  "a",  "img",     "br",    "hr",     "h1",  "h3",
                                  "ul", "ol",      "li",    "pre",    "sub", "details",
                                  "q",  "section", "input", "center", "td",  "form"};
  const char* const attributes[] = {" title=\"t &amp; &lt;x&gt; &quot;q&quot;\"",
                                    " href=\"/x?a=1&amp;b=2\"",
                                    " href=\"javascript:x\"",
                                    " src=\"https://i.example/x.png\"",
                                    " alt=\"a\"",
                                    " width=\"9\"",
                                    " align=\"center\"",
                                    " class=\"c\"",
                                    " onclick=\"x()\"",
                                    " open",
                                    " checked",
                                    " type=\"checkbox\"",
                                    " cite=\"vbscript:x\"",
                                    " lang=\"en\"\n"};
  const char* const texts[] = {"x",  " ",        "\n",       "a &amp; b", "&lt;",   ">",
                               "\t", "\xc3\xa9", "\xc2\xa0", "\"",        "&copy;", "\r"};
  // The fixed seed makes the 4000 inputs the same on every run, so a failure can be reproduced.
  std::mt19937 rng(38);
  auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  // Nested at random; now and then an end tag is left out or another one written.
  std::function<void(std::string&, int)> content = [&](std::string& html, int depth) {
    // The top level gets 1 to 4 items so no input is empty; deeper levels get 0 to 3.
    const int n = static_cast<int>(rng() % 4) + (depth == 0 ? 1 : 0);
    for (int k = 0; k < n; ++k) {
      // Below depth 4 only text is added, which bounds the recursion; above it, one item in three
      // is text.
      if (depth > 4 || rng() % 3 == 0) {
        html += pick(texts);
        continue;
      }
      const std::string name = pick(elements);
      html += "<" + name;
      for (int a = static_cast<int>(rng() % 3); a > 0; --a) html += pick(attributes);
      // One start tag in eight uses the self-closing slash, including on non-void elements.
      html += rng() % 8 == 0 ? " />" : ">";
      // Void elements get neither content nor an end tag.
      if (name == "img" || name == "br" || name == "hr" || name == "input") continue;
      content(html, depth + 1);
      // A value of 0 (1 in 20) leaves the end tag out; 1 writes a random element's end tag, which
      // may not match; every other value closes the element properly.
      const unsigned end = rng() % 20;
      if (end == 0) continue;
      html += "</" + std::string(end == 1 ? pick(elements) : name.c_str()) + ">";
    }
  };
  for (int d = 0; d < 4000; ++d) {
    std::string html;
    content(html, 0);
    expect_as_parsed(html);
    // Stops after the first failing input, so one fault does not repeat across thousands of cases.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vyr::render
