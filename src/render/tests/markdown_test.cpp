// The Markdown options as a message body sees them: what render_body shows for each feature
// the renderer turns on or leaves off.
#include "vyr/render/markdown.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vyr/render/body.h"
#include "vyr/render/sanitize.h"
#include "html_check.h"

namespace vyr::render {
namespace {

// Runs Markdown through render_body as a text/markdown body with a fixed envelope and keeps only
// the resulting HTML, so each expectation below is the full path a message takes.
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
  // Expectations are exact final HTML, so a change in either the renderer options or the sanitiser
  // shows here. In the xmp case, raw HTML passes through and the sanitiser drops the unknown
  // element but keeps its text, which splits the paragraph into "<p>x </p>t<p></p>". In the
  // footnote case the definition line works as an ordinary link reference whose label text is
  // "^1".
  const Case cases[] = {
      {"task list items keep their state as a text mark", "- [x] done\n- [ ] todo",
       "<ul>\n<li>\u2611 done</li>\n<li>\u2610 todo</li>\n</ul>\n"},
      {"a task list beside raw HTML marks its state the same way",
       "- [X] done <b>b</b>\n- [ ] todo\n\n<div>x",
       "<ul>\n<li>\u2611 done <b>b</b></li>\n<li>\u2610 todo</li>\n</ul>\n<div>x\n</div>"},
      {"a raw check box shows its state",
       "<input type=CHECKBOX checked> a <input type=text> b <input type=checkbox>",
       "<p>\u2611 a  b \u2610</p>\n"},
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
      {"NUL becomes a replacement character", std::string("a\0b", 3),
       "<p>a\xef\xbf\xbd"
       "b</p>\n"},
  };
  // The case name is streamed into each failure so that a broken row can be identified among the
  // eighteen.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.markdown), c.html) << c.name;
  }
}

TEST(RenderMarkdown, RawOutputStillCarriesWhatTheSanitiserRemoves) {
  // Guards the option choice itself: the raw renderer must write alignment as style (an align
  // attribute would be allowed through) and raw HTML unfiltered.
  const std::string html = markdown_to_html("| a |\n|:-:|\n| 1 |\n\n<b>x</b>");
  // cmark writes column alignment as a style attribute. The sanitiser strips style, which is why
  // the table in OptionsAsShown comes out unaligned.
  EXPECT_NE(html.find("style=\"text-align: center\""), std::string::npos) << html;
  // th and td allow align in the allow-list, so an align attribute here would carry alignment into
  // the page.
  EXPECT_EQ(html.find("align=\""), std::string::npos) << html;
  // Raw HTML must reach markdown_to_html's output untouched for the sanitiser to be the only
  // filter.
  EXPECT_NE(html.find("<b>x</b>"), std::string::npos) << html;
}

// The two routes to sanitised Markdown must agree byte for byte: sanitising cmark's HTML, and
// markdown_to_safe_html, which DeepNestingKeepsItsTextWithoutShowingTags below shows works from
// the Markdown tree. The inputs are a fixed list of shapes and then 3000 generated documents.
TEST(RenderMarkdown, TreePathMatchesSanitisedHtml) {
  // Hand-picked shapes first: each node type, every escaping rule, and raw HTML that opens or
  // closes elements across blocks.
  std::vector<std::string> docs = {
      "",
      "plain",
      "# h1\n## h2 *e*\n###### h6\n\nSetext\n===\n\nTwo\n---",
      "*a* **b** ***c*** ****d**** _e_ __f__ ~g~ ~~h~~ `i` ``j ` k``",
      "a  \nb\\\nc\nd",
      "> q\n> > qq\n>\n> - l\n\n> ```\n> c\n> ```",
      "- a\n- b\n\n  c\n- d\n  1. x\n  2. y\n\n7. s\n8. t\n\n0) z",
      "- [x] done\n- [ ] todo\n  - [x] nested\n\n1. [ ] ordered task",
      "| a | b | c |\n|:--|:-:|--:|\n| 1 | *2* | `3` |\n| x |\n\n| h |\n|---|",
      "- | t |\n  |---|\n  | 1 |\n\n> | q |\n> |---|",
      "```\n\n\nstarts with blank lines\n```\n\n```rust extra\nfn x() {}\n```\n\n    indented\n    "
      "  more",
      "***\n---\n___\n\n- - -",
      "[l](/a?b=1&c='2' \"t&t\") [m](<x y> 't') [n](HTTP://A.B/\xc3\xa9) [o]\n\n[o]: /ref \"T\"",
      "[j](javascript:alert(1)) [v](vbscript:x) [m](mailto:a@b.c) [d](data:x) <http://a.b/c?d>"
      " <a@b.c> [e]()",
      "![a *b* `c` [d](e)\nf](/i.png \"t\") [![in](/x.png)](/y) ![![n](o)](p) ![](javascript:x)",
      "\"q\" 'a' & &amp; &lt; &gt; &quot; &nbsp; &copy; &#0; &#1; &#9; &#13; &#127; &#128; "
      "&#xA0; &#xFDD0; &#xFDEF; &#xFFFE; &#x1FFFF; &#x10FFFE;",
      "raw\x01\x02\x0b\x0e\x1f\x7f controls \xc2\x80\xc2\x85\xc2\x9f\xc2\xa0 \xef\xb7\x90 "
      "\xef\xbf\xbe \xf0\x9f\xbf\xbf \xf4\x8f\xbf\xbe \xf0\x9f\x98\x80",
      "cr\rlines\r\nand\rmore\r\n\r\n```\r\ncode\rline\r\n```\r\n- a\r- b\r\n",
      "a &#13;\nb `c&#13;` [l](/x \"t\rt\")",
      "tab\tin\ttext\fform feed",
      std::string("nul\0byte", 8),
      "<b>x</b> and **y**\n\nclean\n\n<i>z",
      "<div>\n\n*inside*\n\n</div>\n\nafter",
      "<details>\n<summary>s</summary>\n\n- item\n\n</details>\n\n# next",
      "<!-- open comment\n\n# hidden?\n\ntext",
      "<!-- closed -->\n\n# shown",
      "x <xmp>t</xmp> y\n\n# h",
      "<textarea>\n\n# inside\n\n</textarea>\n\nout",
      "<script>\nalert(1)\n\n</script>\n\nafter",
      "<p align=\"center\">\n<img src=\"/logo.png\">\n</p>\n\n# Title\n\ntext",
      "<p>unclosed\n\n# heading closes it\n\ntail",
      "<table><tr><td>\n\n*cell*\n\n</td></tr></table>\n\nafter",
      "<form>\n\n</div>\n\n<form>\n\npara\n\n</form>",
      "a <b>bold\n\nnext para\n\n</b> end",
      "<svg>\n\n# in svg\n\n</svg>",
      "<plaintext>\n\n# rest",
      "<a href=\"/x\">open link\n\n[md](/y)\n\n</a>",
      "text\n\n<pre>\n\n# x\n\n</pre>\n\nafter",
      "<em>a</em>\n\n***\n\n<span>",
  };
  // Then generated documents: random blocks of random inline pieces.
  const char* const inlines[] = {"word",
                                 " ",
                                 "*e*",
                                 "**s**",
                                 "~~d~~",
                                 "`c`",
                                 "[l](/u)",
                                 "[t](http://x \"ti\")",
                                 "![i](/p.png)",
                                 "<http://a>",
                                 "&amp;",
                                 "&nbsp;",
                                 "&#13;",
                                 "\"",
                                 "<",
                                 ">",
                                 "&",
                                 "\\*",
                                 "  \n",
                                 "\n",
                                 "\r\n",
                                 "\xc2\xa0",
                                 "\x01",
                                 "<b>",
                                 "</b>",
                                 "<span title=\"x\">",
                                 "</span>",
                                 "<br>",
                                 "<!-- c -->",
                                 "<img src=x onerror=y>",
                                 "[j](javascript:x)",
                                 "_u_",
                                 "***",
                                 "<p>",
                                 "</p>",
                                 "<a href=\"/h\">",
                                 "</a>",
                                 "<li>",
                                 "<table>",
                                 "<td>",
                                 "<svg>",
                                 "<form>",
                                 "<xmp>",
                                 "<textarea>",
                                 "<!--",
                                 "-->",
                                 "<pre>",
                                 "\r",
                                 "\x0c"};
  // Prefixes that start a block. The empty prefix gives a plain paragraph, and the rest cover
  // headings, quotes, both list delimiters, task items, indented code and nested quotes.
  const char* const blocks[] = {"",     "# ",   "> ",  "- ",  "1. ",  "- [ ] ",
                                "> - ", "    ", "## ", "3) ", "> > ", "* [x] "};
  // A fixed seed makes the generated documents the same on every run, so a failure printed below
  // can be reproduced from its Markdown.
  std::mt19937 rng(24);
  for (int d = 0; d < 3000; ++d) {
    std::string doc;
    // Between 1 and 6 blocks per document.
    int n_blocks = 1 + static_cast<int>(rng() % 6);
    for (int b = 0; b < n_blocks; ++b) {
      // Of the nine outcomes, one each gives a fenced code block, a table and a raw HTML line; the
      // other six give an ordinary prefixed block. About two thirds of blocks are therefore runs
      // of inline pieces.
      switch (rng() % 9) {
        case 0:
          doc += "```\n" + std::string(inlines[rng() % std::size(inlines)]) + "\n```\n";
          break;
        case 1:
          doc += "| a | b |\n|---|:-:|\n| " + std::string(inlines[rng() % std::size(inlines)]) +
                 " | x |\n";
          break;
        case 2: {
          // Openers and closers appear alone. An HTML block, comment or script started here may
          // run across the Markdown blocks that follow, which is where the two routes are most
          // likely to differ.
          const char* const raw[] = {"<div>\n",     "</div>\n",     "<!-- x\n", "<script>\n",
                                     "<details>\n", "</details>\n", "<pre>\n",  "</pre>\n"};
          doc += raw[rng() % std::size(raw)];
          break;
        }
        default: {
          doc += blocks[rng() % std::size(blocks)];
          // Each ordinary block has between 1 and 8 inline pieces.
          int n_inlines = 1 + static_cast<int>(rng() % 8);
          for (int i = 0; i < n_inlines; ++i) doc += inlines[rng() % std::size(inlines)];
          doc += "\n";
        }
      }
      // A blank line is added half the time, so neighbouring blocks sometimes stay separate and
      // sometimes join.
      if (rng() % 2) doc += "\n";
    }
    docs.push_back(doc);
  }
  // Every mismatch is counted, but only the first five are printed in full so that a broad
  // difference does not flood the log. The final check still fails on any count above zero.
  int mismatches = 0;
  for (const auto& doc : docs) {
    std::string expected = sanitize_html(markdown_to_html(doc));
    std::string actual = markdown_to_safe_html(doc);
    // The && short-circuits only after the comparison, so ++mismatches runs on every mismatch, not
    // just the printed ones.
    if (actual != expected && ++mismatches <= 5) {
      EXPECT_EQ(actual, expected) << "markdown: " << ::testing::PrintToString(doc);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(RenderMarkdown, DeepNestingKeepsItsTextWithoutShowingTags) {
  // Past the sanitiser's nesting limit, cmark's HTML showed the deeper tags as text; written
  // from the tree, the deeper quotes are left out and their text joins the deepest one kept.
  std::string markdown;
  // 600 nested quotes, more than the sanitiser keeps.
  for (int i = 0; i < 600; ++i) markdown += "> ";
  markdown += "deep *text*";
  // The HTML route shows the cut-off levels as escaped tags, which the tree route must not do.
  EXPECT_NE(sanitize_html(markdown_to_html(markdown)).find("&lt;blockquote&gt;"),
            std::string::npos);
  std::string out = markdown_to_safe_html(markdown);
  auto count = [&](std::string_view what) {
    int n = 0;
    for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  // The tree route keeps exactly 512 of the 600 quote levels, with the same number of opening and
  // closing tags.
  EXPECT_EQ(count("<blockquote>"), 512);
  EXPECT_EQ(count("</blockquote>"), 512);
  // No escaped markup appears at all, unlike the HTML route above.
  EXPECT_EQ(out.find("&lt;"), std::string::npos);
  // The emphasis would be one level deeper still.
  EXPECT_NE(out.find("<p>deep text</p>"), std::string::npos);
  // The kept structure must still pass the independent allow-list check.
  EXPECT_EQ(testing::html_violations(out), std::vector<std::string>());

  // Emphasis nests too; a megabyte-deep quote renders in one pass.
  std::string emphasis(2000, '*');
  // 1000 asterisks on each side of x. Whatever nesting the emphasis builds, the output must pass
  // the checker and still contain the x.
  out = markdown_to_safe_html(emphasis.substr(0, 1000) + "x" + emphasis.substr(0, 1000));
  EXPECT_EQ(testing::html_violations(out), std::vector<std::string>());
  EXPECT_NE(out.find('x'), std::string::npos);
  std::string quotes;
  // 50000 quote levels, 100000 bytes of prefix. Only the text at the bottom is checked, and it
  // must still come out as a paragraph.
  for (int i = 0; i < 50000; ++i) quotes += "> ";
  out = markdown_to_safe_html(quotes + "bottom");
  EXPECT_NE(out.find("<p>bottom</p>"), std::string::npos);
}

}  // namespace
}  // namespace vyr::render

namespace vyr::render {
namespace {

// description_to_safe_html uses a narrower profile than message bodies: strikethrough is the only
// extension on, and only https addresses keep their href. http, relative, mailto and data URLs
// lose the address while the element and its text remain.
TEST(DescriptionHtml, StrikethroughOnlyAndHttpsOnly) {
  struct Case {
    const char* name;
    const char* markdown;
    const char* html;
  } cases[] = {
      {"strikethrough is on", "~~gone~~", "<p><del>gone</del></p>\n"},
      {"an http link keeps its text but loses its address", "[a](http://x.example/)",
       "<p><a rel=\"noopener noreferrer\">a</a></p>\n"},
      {"an https link keeps it", "[b](https://x.example/p)",
       "<p><a href=\"https://x.example/p\" rel=\"noopener noreferrer\">b</a></p>\n"},
      {"a relative link loses it too", "[r](/settings)",
       "<p><a rel=\"noopener noreferrer\">r</a></p>\n"},
      {"mailto and data are gone", "[m](mailto:a@b.c) ![i](data:image/png;base64,AA)",
       "<p><a rel=\"noopener noreferrer\">m</a> <img alt=\"i\"></p>\n"},
      {"no script survives", "<script>alert(1)</script>x", "x\n"},
      {"tables are off", "| a |\n|---|\n| 1 |", "<p>| a |\n|---|\n| 1 |</p>\n"},
      {"task lists are off", "- [x] t", "<ul>\n<li>[x] t</li>\n</ul>\n"},
  };
  // In the script case, the line that starts with <script> forms an HTML block that runs through
  // </script>x. Only x survives sanitising, with no paragraph around it.
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case name to every failure reported during this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(description_to_safe_html(c.markdown), c.html);
  }
}

}  // namespace
}  // namespace vyr::render
