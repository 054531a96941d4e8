// The Markdown options as a message body sees them: what render_body shows for each feature
// the renderer turns on or leaves off.
#include "vyr/render/markdown.h"

#include <gtest/gtest.h>

#include <string>

#include "vyr/render/body.h"

namespace vyr::render {
namespace {

std::string shown(const std::string& markdown) {
  EnvelopeFacts envelope{"m1", std::nullopt, "", std::string("markdown"), std::nullopt};
  return render_body(envelope, markdown, "text/markdown").html;
}

TEST(RenderMarkdown, OptionsAsShown) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string html;
  };
  const Case cases[] = {
      {"task list keeps items but loses the check boxes", "- [x] done\n- [ ] todo",
       "<ul>\n<li> done</li>\n<li> todo</li>\n</ul>\n"},
      {"aligned table columns lose their alignment", "| a | b |\n|:--|--:|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"fenced code loses its language", "```rust\nfn x() {}\n```",
       "<pre><code>fn x() {}\n</code></pre>\n"},
      {"strikethrough with one or two tildes", "~one~ ~~two~~",
       "<p><del>one</del> <del>two</del></p>\n"},
      {"no autolinks", "www.example.com and https://example.com",
       "<p>www.example.com and https://example.com</p>\n"},
      {"no smart punctuation", "\"quoted\" -- dash...", "<p>\"quoted\" -- dash...</p>\n"},
      {"no footnotes: [^1] is an ordinary reference", "a[^1]\n\n[^1]: https://n.example",
       "<p>a<a href=\"https://n.example\" rel=\"noopener noreferrer\">^1</a></p>\n"},
      {"no tag filter: raw HTML reaches the sanitiser", "x <xmp>t</xmp>", "<p>x </p>t<p></p>\n"},
      {"inline HTML is sanitised", "<b onclick=\"x()\">bold</b> and <u>u</u>",
       "<p><b>bold</b> and <u>u</u></p>\n"},
      {"script element goes with its content", "a\n\n<script>alert(1)</script>\n\nb",
       "<p>a</p>\n\n<p>b</p>\n"},
      {"data image keeps its source", "![i](data:image/png;base64,AA==)",
       "<p><img src=\"data:image/png;base64,AA==\" alt=\"i\"></p>\n"},
      {"link outside the schemes loses its href", "[l](vbscript:msgbox) [m](mailto:a@b.c)",
       "<p><a rel=\"noopener noreferrer\">l</a> <a rel=\"noopener noreferrer\">m</a></p>\n"},
      {"relative link kept", "[l](/docs?a=1&b=2)",
       "<p><a href=\"/docs?a=1&amp;b=2\" rel=\"noopener noreferrer\">l</a></p>\n"},
      {"svg drawing keeps its elements, not their geometry",
       "<svg width=\"10\" viewBox=\"0 0 1 1\"><g fill=\"red\"><circle cx=\"1\" r=\"2\"/>"
       "<rect x=\"1\"/><path d=\"M0\"/><line x1=\"0\"/><ellipse rx=\"1\"/></g></svg>",
       "<p><svg><g><circle></circle><rect></rect><path></path><line></line><ellipse></ellipse>"
       "</g></svg></p>\n"},
      {"character references stay text", "&lt;script&gt; &amp; &#106;",
       "<p>&lt;script&gt; &amp; j</p>\n"},
      {"NUL becomes a replacement character", std::string("a\0b", 3), "<p>a\xef\xbf\xbd" "b</p>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.markdown), c.html) << c.name;
  }
}

TEST(RenderMarkdown, RawOutputStillCarriesWhatTheSanitiserRemoves) {
  // Guards the option choice itself: the raw renderer must write alignment as style (an align
  // attribute would be allowed through) and raw HTML unfiltered.
  const std::string html = markdown_to_html("| a |\n|:-:|\n| 1 |\n\n<b>x</b>");
  EXPECT_NE(html.find("style=\"text-align: center\""), std::string::npos) << html;
  EXPECT_EQ(html.find("align=\""), std::string::npos) << html;
  EXPECT_NE(html.find("<b>x</b>"), std::string::npos) << html;
}

}  // namespace
}  // namespace vyr::render
