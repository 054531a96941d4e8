/*
 * Tests sanitize_html against tables of inputs and exact expected outputs, and also runs each
 * output through html_violations so that the independent allow-list checker judges it too. Groups
 * cover elements, attributes, URL schemes, SVG and MathML, and known attack strings given both as
 * HTML and as Markdown bodies. Further groups cover independence from reused heap memory, very
 * deep nesting, and input whose tree would far outgrow its text. The last test confirms the
 * checker rejects inputs that each carry one forbidden thing.
 */
#include "vyr/render/sanitize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "html_check.h"
#include "vyr/render/body.h"
#include "vyr/render/markdown.h"

namespace vyr::render {
namespace {

using testing::html_violations;

// One table row: a name for failure messages, the input, and the exact expected output.
struct Case {
  const char* name;
  std::string html;
  std::string clean;
};

// Each row must match exactly and must also pass the checker, so an expected output that broke the
// allow-list would fail here even if sanitize_html produced it.
void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string out = sanitize_html(c.html);
    EXPECT_EQ(out, c.clean) << c.name;
    EXPECT_EQ(html_violations(out), std::vector<std::string>()) << c.name;
  }
}

TEST(RenderSanitize, ElementsAndTheirContent) {
  // Output is the re-serialised parsed tree, not the input with parts removed. "<b><i>x</b>y</i>"
  // comes out with the i reopened after the b closes, &#9; is written as a literal tab while &#13;
  // stays a reference, and parser-inserted parts such as closing tags appear.
  check_table({
      {"allowed elements kept", "<p><b>b</b><i>i</i><code>c</code></p>",
       "<p><b>b</b><i>i</i><code>c</code></p>"},
      {"unknown elements leave their text", "<custom-el>x</custom-el><font color=red>y</font>",
       "xy"},
      {"script and style go with their content", "a<script>x()</script><style>p{}</style>b", "ab"},
      {"iframe, object and embed go, their text stays",
       "<iframe src=\"https://x\">f</iframe><object data=\"x\">o</object><embed src=\"x\">", "fo"},
      {"raw text of a dropped element is escaped", "<textarea><img src=x onerror=1></textarea>",
       "&lt;img src=x onerror=1&gt;"},
      {"comments go", "a<!-- <script>x()</script> -->b<!---->c", "abc"},
      {"unclosed tags are closed", "<div><b>x<i>y", "<div><b>x<i>y</i></b></div>"},
      {"misnested tags are repaired", "<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},
      {"void elements have no end tag", "<br><hr><wbr><img>", "<br><hr><wbr><img>"},
      {"tfoot is not allowed, its rows stay", "<table><tfoot><tr><td>x</td></tr></tfoot></table>",
       "<table><tr><td>x</td></tr></table>"},
      {"document parts go", "<!DOCTYPE html><html><head><title>t</title></head><body>b</body>",
       "tb"},
      {"text is escaped again", "a &lt;b&gt; &amp; \"q\" &nbsp;", "a &lt;b&gt; &amp; \"q\" &nbsp;"},
      {"referenced controls stay references", "<p title=\"a&#13;b&#1;\">x&#13;y&#127;&#9;</p>",
       "<p title=\"a&#13;b&#1;\">x&#13;y&#127;\t</p>"},
      {"template content is sanitised like the rest", "<template><b onclick=x>t</b></template>",
       "<b>t</b>"},
  });
}

TEST(RenderSanitize, Attributes) {
  // Each element keeps lang and title plus its own list, and everything else goes. The table row
  // also shows the parser inserting tbody. The link row shows any rel replaced by the fixed value,
  // written after the kept attributes, and added even to an a with no href.
  check_table({
      {"global attributes only lang and title",
       "<p class=\"x\" id=\"y\" lang=\"en\" title=\"t\" style=\"color:red\" onclick=\"x()\" "
       "dir=\"rtl\" data-x=\"1\">a</p>",
       "<p lang=\"en\" title=\"t\">a</p>"},
      {"img",
       "<img src=\"https://a/b.png\" alt=\"a\" title=\"t\" width=\"1\" height=\"2\" "
       "align=\"left\" srcset=\"x.png 2x\" loading=\"lazy\" usemap=\"#m\" onerror=\"x\">",
       "<img src=\"https://a/b.png\" alt=\"a\" title=\"t\" width=\"1\" height=\"2\" "
       "align=\"left\">"},
      {"per-element lists",
       "<ol start=\"3\" reversed><li value=\"2\">x</li></ol>"
       "<bdo dir=\"rtl\">b</bdo><span dir=\"rtl\">s</span>",
       "<ol start=\"3\"><li>x</li></ol><bdo dir=\"rtl\">b</bdo><span>s</span>"},
      {"table cells",
       "<table summary=\"s\" border=\"1\"><tr align=\"left\" bgcolor=\"red\"><th scope=\"col\" "
       "abbr=\"a\">h</th><td colspan=\"2\" rowspan=\"1\" headers=\"h\" scope=\"x\" "
       "nowrap>d</td></tr></table>",
       "<table summary=\"s\"><tbody><tr align=\"left\"><th scope=\"col\">h</th><td colspan=\"2\" "
       "rowspan=\"1\" headers=\"h\">d</td></tr></tbody></table>"},
      {"hr and col",
       "<hr align=\"left\" size=\"2\" width=\"5\" color=\"red\">"
       "<table><colgroup span=\"2\" width=\"3\"><col span=\"1\" char=\".\"></colgroup></table>",
       "<hr align=\"left\" size=\"2\" width=\"5\"><table><colgroup span=\"2\"><col span=\"1\" "
       "char=\".\"></colgroup></table>"},
      {"del, ins, q, blockquote",
       "<del cite=\"https://a\" datetime=\"2020\">d</del>"
       "<ins cite=\"/b\">i</ins><q cite=\"c\">q</q><blockquote "
       "cite=\"https://q\">b</blockquote>",
       "<del cite=\"https://a\" datetime=\"2020\">d</del><ins cite=\"/b\">i</ins><q "
       "cite=\"c\">q</q><blockquote cite=\"https://q\">b</blockquote>"},
      {"every link gets rel, whatever rel it had",
       "<a href=\"/x\" rel=\"opener\" target=\"_blank\" hreflang=\"en\" ping=\"https://p\">l</a>"
       "<a name=\"n\">m</a>",
       "<a href=\"/x\" hreflang=\"en\" rel=\"noopener noreferrer\">l</a><a "
       "rel=\"noopener noreferrer\">m</a>"},
      {"attribute values are re-escaped", "<p title='x&nbsp;\"<>&amp;'>a</p>",
       "<p title=\"x&nbsp;&quot;&lt;&gt;&amp;\">a</p>"},
      {"duplicate attributes keep the first", "<p title=\"a\" title=\"b\">x</p>",
       "<p title=\"a\">x</p>"},
  });
}

// Each URL goes into both an a href and an img src. kept means the attribute appears in the output
// at all, and the rule is that only http, https, data or no scheme pass.
TEST(RenderSanitize, UrlSchemes) {
  struct UrlCase {
    std::string url;
    bool kept;
  };
  // Values are judged as the page would read them after the parser decodes character references
  // and the browser strips tabs, newlines and leading controls. Every encoded spelling of a
  // forbidden scheme must therefore still be dropped, while a value whose first character after
  // decoding is not a letter has no scheme and is kept.
  const UrlCase cases[] = {
      {"https://example.com/a?b#c", true},
      {"HTTP://EXAMPLE.COM", true},
      {"data:image/png;base64,AA==", true},
      {"data:text/html,<script>alert(1)</script>", true},  // the window refuses to navigate there
      {"/relative/path", true},
      {"relative", true},
      {"?q=1", true},
      {"#frag", true},
      {"//host/path", true},
      {"", true},
      {"java script:x", true},  // a space ends the scheme: a relative path to the browser too
      {"1javascript:x", true},  // a scheme starts with a letter
      {"./javascript:x", true},
      {"mailto:a@b.c", false},
      {"ftp://x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"JaVaScRiPt:alert(1)", false},
      {"vbscript:msgbox(1)", false},
      {"VBScript:msgbox(1)", false},
      {"  javascript:alert(1)", false},
      // The parser turns raw control characters into U+FFFD, which leaves a relative path.
      {"\x01\x02javascript:alert(1)", true},
      {"javascript:alert(1)\x01 ", false},
      {"java\tscript:alert(1)", false},
      {"java\nscript:alert(1)", false},
      {"java\rscript:alert(1)", false},
      {"java&#x09;script:alert(1)", false},
      {"java&#x0A;script:alert(1)", false},
      {"java&Tab;script:alert(1)", false},
      {"&#106;avascript:alert(1)", false},
      {"&#x6A;&#x61;&#x76;&#x61;&#x73;&#x63;&#x72;&#x69;&#x70;&#x74;&#x3A;alert(1)", false},
      {"&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114&#0000105&#0000112&#0000116"
       "&#0000058alert(1)",
       false},
      {"javascript&colon;alert(1)", false},
      {"jav&#x09;ascript&#x3A;alert(1)", false},
      {"&#x20;javascript:alert(1)", false},
      {"&#14;javascript:alert(1)", false},
      {"x-scheme+1.0:y", false},
  };
  for (const auto& c : cases) {
    for (const char* element : {"a", "img"}) {
      // a carries its URL in href and img in src, matching the URL attributes the allow-list
      // permits.
      std::string attr = std::string(element) == "a" ? "href" : "src";
      std::string html = "<";
      html.append(element).append(" ").append(attr).append("=\"").append(c.url).append("\">x");
      std::string out = sanitize_html(html);
      // Searching for the attribute name with a leading space and an equals sign avoids matching
      // the text content x.
      bool kept = out.find(" " + attr + "=") != std::string::npos;
      EXPECT_EQ(kept, c.kept) << element << " " << c.url << " -> " << out;
      EXPECT_EQ(html_violations(out), std::vector<std::string>()) << c.url;
    }
  }
}

// SVG elements keep only the global attributes, so geometry and handlers go. foreignObject and
// desc, where HTML rules return, are dropped with their content; other unknown SVG elements leave
// their text. A vertical tab is part of the tag name, so "svg\v" is an unknown element rather than
// svg, and MathML is removed entirely.
TEST(RenderSanitize, SvgAndMathMl) {
  check_table({
      {"drawing elements without geometry",
       "<svg viewBox=\"0 0 1 1\" onload=\"x()\" lang=\"en\"><g transform=\"x\"><path d=\"M0\" "
       "onclick=\"x\"/><rect/><circle/><ellipse/><line/></g></svg>",
       "<svg lang=\"en\"><g><path></path><rect></rect><circle></circle><ellipse></ellipse>"
       "<line></line></g></svg>"},
      {"other svg elements go, text stays", "<svg><text>hello</text><defs><g/></defs></svg>",
       "<svg>hello<g></g></svg>"},
      {"svg links are checked like html links",
       "<svg><a href=\"javascript:x\" xlink:href=\"javascript:y\">l</a><a "
       "href=\"https://ok\">m</a></svg>",
       "<svg><a rel=\"noopener noreferrer\">l</a><a href=\"https://ok\" rel=\"noopener "
       "noreferrer\">m</a></svg>"},
      {"html names inside svg are not html", "<svg><g><abbr>q</abbr></g></svg>",
       "<svg><g>q</g></svg>"},
      {"html through foreignObject goes with its content",
       "<svg><foreignObject><p>hi</p><img src=x onerror=alert(1)></foreignObject></svg>",
       "<svg></svg>"},
      {"html through desc goes with its content", "<svg><desc><b>z</b></desc></svg>",
       "<svg></svg>"},
      {"svg script and style", "<svg><script>alert(1)</script><style>*{}</style></svg>",
       "<svg></svg>"},
      {"CDATA in svg stays text", "<svg><![CDATA[<img src=x onerror=1>]]></svg>",
       "<svg>&lt;img src=x onerror=1&gt;</svg>"},
      {"an html element inside svg is never written there", "<svg><p>p</p></svg>", "<svg>p</svg>"},
      {"svg named elements outside svg are plain", "<PATH>up</PATH>", "<path>up</path>"},
      {"a vertical tab belongs to the name", "<svg\v><u>x</u></svg\v><path\v>y", "<u>x</u>y"},
      {"mathml goes", "<math><mi>x</mi><mtext><b>y</b></mtext></math>", ""},
      {"mathml style trick", "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", ""},
  });
}

// Known attack strings: nothing executable may survive, whether the string arrives as HTML or
// inside a Markdown body.
const char* const kXss[] = {
    // script in every spelling
    "<script>alert(1)</script>",
    "<SCRIPT>alert(1)</SCRIPT>",
    "<ScRiPt src=//evil.example/x.js></ScRiPt>",
    "<script\n>alert(1)</script\n>",
    "<script/xss src=x></script>",
    "<<script>alert(1)//<</script>",
    "<scr<script>ipt>alert(1)</scr</script>ipt>",
    "<script>alert(1)",
    "<script>/*</script><img src=x onerror=alert(1)>*/</script>",
    "<svg><script xlink:href=data:,alert(1)></script></svg>",
    "<svg><script>&#97;lert(1)</script></svg>",
    // event handlers
    "<img src=x onerror=alert(1)>",
    "<img src=x ONERROR=alert(1)>",
    "<img/src=x/onerror=alert(1)>",
    "<body onload=alert(1)>",
    "<div onmouseover=\"alert(1)\">x</div>",
    "<details open ontoggle=alert(1)>",
    "<svg onload=alert(1)>",
    "<svg><g onload=alert(1)></g></svg>",
    "<marquee onstart=alert(1)>",
    "<video><source onerror=alert(1)></video>",
    "<input autofocus onfocus=alert(1)>",
    "<p title=\"\" onclick=\"alert(1)\">",
    "<p title=\"x\"onclick=alert(1)>",
    // URLs with entities, tabs and control characters
    "<a href=\"javascript:alert(1)\">x</a>",
    "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>",
    "<a href=\"&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A;alert(1)\">x</a>",
    "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
    "<a href=\"jav\tascript:alert(1)\">x</a>",
    "<a href=\" &#14; javascript:alert(1)\">x</a>",
    "<a href=\"\x01javascript:alert(1)\">x</a>",
    "<a href=\"javascript&colon;alert(1)\">x</a>",
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<a href=\"VBSCRIPT:msgbox(1)\">x</a>",
    "<a href=javascript:alert(1)>x</a>",
    "<img src=\"javascript:alert(1)\">",
    "<img src=\"vbscript:msgbox(1)\">",
    "<blockquote cite=\"javascript:alert(1)\">q</blockquote>",
    "<iframe src=\"javascript:alert(1)\"></iframe>",
    "<embed src=\"javascript:alert(1)\">",
    "<object data=\"javascript:alert(1)\"></object>",
    "[x](javascript:alert(1))",
    "[x](jav&#x09;ascript:alert(1))",
    "[x](&#106;avascript:alert(1))",
    "![x](javascript:alert(1))",
    "[x]: javascript:alert(1)\n\n[x]",
    "<javascript:alert(1)>",
    // SVG and MathML tricks
    "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
    "<svg><animate attributeName=href to=javascript:alert(1) /></svg>",
    "<svg><set attributeName=onload to=alert(1) /></svg>",
    "<svg><foreignObject><iframe src=javascript:alert(1)></iframe></foreignObject></svg>",
    "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
    "<svg><style><img src=x onerror=alert(1)></style></svg>",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
    ("<math><mi><mglyph><svg><mtext><textarea><path id=\"</textarea><img onerror=alert(1) "
     "src=1>\">"),
    "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
    "<math><maction actiontype=statusline xlink:href=javascript:alert(1)>x</maction></math>",
    "<svg><use href=\"data:image/svg+xml,<svg id=x><script>alert(1)</script></svg>#x\"/></svg>",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
    "<xmp><p title=\"</xmp><img src=x onerror=alert(1)>\"></xmp>",
    // nested and unclosed tags
    "<div><div><a href=\"javascript:alert(1)\"><b>x",
    "<a href=\"https://ok\"><a href=\"javascript:alert(1)\">y</a></a>",
    "<table><td><a href=javascript:alert(1)>x</table>",
    "<img src=\"x\" onerror=\"alert(1)\"",
    "<img src=x onerror=alert(1)//",
    "<p <img src=x onerror=alert(1)>",
    // comments and CDATA
    "<!--><img src=x onerror=alert(1)>-->",
    "<!-- --!><img src=x onerror=alert(1)>-->",
    "<![CDATA[<img src=x onerror=alert(1)>]]>",
    "<!--[if IE]><script>alert(1)</script><![endif]-->",
    "<? <img src=x onerror=alert(1)> ?>",
    // base, meta, link
    "<base href=\"javascript:alert(1)//\"><a href=\"/x\">x</a>",
    "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
    "<meta charset=\"x-imap4-modified-utf7\">",
    "<link rel=stylesheet href=\"javascript:alert(1)\">",
    "<link rel=import href=\"https://evil.example\">",
    // srcset and friends
    "<img srcset=\"javascript:alert(1) 1x\">",
    "<picture><source srcset=\"javascript:alert(1)\"><img src=x></picture>",
    "<img src=x dynsrc=javascript:alert(1) lowsrc=javascript:alert(1)>",
    // style attributes
    "<p style=\"background:url(javascript:alert(1))\">x</p>",
    "<div style=\"width:expression(alert(1))\">x</div>",
    "<span style=\"behavior:url(x.htc)\">x</span>",
    "<a href=\"https://ok\" style=\"position:fixed;top:0;left:0;width:100%;height:100%\">x</a>",
    // form actions
    "<form action=\"javascript:alert(1)\"><input type=submit></form>",
    "<form><button formaction=\"javascript:alert(1)\">x</button></form>",
    "<form id=f></form><button form=f formaction=javascript:alert(1)>x</button>",
    "<isindex action=javascript:alert(1) type=image>",
    // other carriers
    "<a href=\"https://ok\" target=\"_blank\">x</a>",
    "<img src=x usemap=#m><map name=m><area href=javascript:alert(1) shape=default></map>",
    "<div data-bind=\"html: x\" id=\"app\">x</div>",
    "<time datetime=\"x\" onmouseover=alert(1)>t</time>",
};

// For each attack string, the HTML output must pass the checker and be a fixed point of
// sanitize_html. The Markdown rendering, both bare and inside a list item holding a quote, must
// pass the checker too.
TEST(RenderSanitize, NothingExecutableSurvivesKnownAttacks) {
  EnvelopeFacts envelope{"m1", std::nullopt, "", std::string("markdown"), std::nullopt};
  for (const char* attack : kXss) {
    std::string once = sanitize_html(attack);
    EXPECT_EQ(html_violations(once), std::vector<std::string>()) << attack;
    // What the page parses must be what was checked: the output is its own sanitised form.
    EXPECT_EQ(sanitize_html(once), once) << attack;
    // As Markdown, the same string may become an HTML block, inline HTML or link syntax, so it
    // reaches the sanitiser in other shapes.
    std::string shown = render_body(envelope, attack, "text/markdown").html;
    EXPECT_EQ(html_violations(shown), std::vector<std::string>()) << attack << "\n" << shown;
    // Inside list items and block quotes, where Markdown builds its own HTML around it.
    shown = render_body(envelope, std::string("- > ") + attack, "text/markdown").html;
    EXPECT_EQ(html_violations(shown), std::vector<std::string>()) << attack << "\n" << shown;
  }
}

TEST(RenderSanitize, MarkdownTreePathMatchesSanitisedHtmlOnKnownAttacks) {
  // Alone, inside Markdown's own containers, and between clean blocks that are written
  // without the sanitiser.
  for (const char* attack : kXss) {
    const std::string a = attack;
    // Four settings: alone, inside a list item holding a quote, between a heading and emphasis and
    // a list, and inline in a paragraph followed by a table.
    for (const std::string& markdown : {a, "- > " + a, "# t\n\n" + a + "\n\n*after*\n\n- x",
                                        "para " + a + " more\n\n| t |\n|---|\n| c |"}) {
      EXPECT_EQ(markdown_to_safe_html(markdown), sanitize_html(markdown_to_html(markdown)))
          << markdown;
    }
  }
}

TEST(RenderSanitize, ParseDoesNotDependOnWhatTheHeapHeld) {
  // The parser leaves the fragment's quirks mode unset; read from reused memory it could keep
  // a table from closing the paragraph before it.
  // A freed block of the parse arena's first chunk size, full of the value that means quirks
  // mode, kept from merging with the top of the heap by the block after it: the arena's next
  // chunk is likely to be it.
  constexpr std::size_t kChunk = 64 << 10;
  void* junk = std::malloc(kChunk);
  void* guard = std::malloc(kChunk);
  // Stops the test if either allocation failed, before fill_n writes through a null pointer.
  ASSERT_TRUE(junk && guard);
  std::fill_n(static_cast<int*>(junk), kChunk / sizeof(int), 1);
  std::free(junk);
  // The paragraph must close before the table, which is the no-quirks behaviour. In quirks mode a
  // table may sit inside a p.
  EXPECT_EQ(sanitize_html("<p>a<table><tr><td>b</td></tr></table>"),
            "<p>a</p><table><tbody><tr><td>b</td></tr></tbody></table>");
  // guard is freed only after the parse, so the junk block stays apart from the top of the heap
  // while the arena allocates.
  std::free(guard);
}

TEST(RenderSanitize, DeepNestingIsCutAtTheLimitAndKeepsItsText) {
  std::string deep;
  // 100000 div and b pairs, 200000 levels.
  for (int i = 0; i < 100000; ++i) deep += "<div><b>";
  std::string out = sanitize_html(deep + "x");
  // The outermost levels are written as real tags; 16 characters are two div and b pairs.
  EXPECT_EQ(out.compare(0, 16, "<div><b><div><b>"), 0);
  // Past the cut the tags appear as text. Here '>' is escaped as well, because the sanitiser
  // re-escapes text when it writes the output.
  EXPECT_NE(out.find("&lt;div&gt;&lt;b&gt;x"), std::string::npos);
  EXPECT_EQ(html_violations(out), std::vector<std::string>());
}

TEST(RenderSanitize, TreeFarLargerThanItsSourceIsShownAsText) {
  // Every <p> re-opens the <i> elements still open in the previous one; a megabyte of this
  // would build a tree of gigabytes.
  std::string bomb;
  while (bomb.size() < (1u << 20)) bomb += "<p><i>";
  std::string out = sanitize_html(bomb);
  // The whole input is shown escaped inside a pre instead of being parsed. The 23 characters are
  // "<pre>" followed by the first escaped "<p><i>".
  EXPECT_EQ(out.compare(0, 23, "<pre>&lt;p&gt;&lt;i&gt;"), 0) << out.substr(0, 40);
  EXPECT_EQ(html_violations(out), std::vector<std::string>());
}

TEST(RenderHtmlCheck, FindsWhatTheAllowListForbids) {
  // The checker must not be vacuous: each of these carries one forbidden thing.
  const char* const bad[] = {
      "<script></script>",
      "<p style=\"x\"></p>",
      "<a href=\"javascript:x\" rel=\"noopener noreferrer\">",
      "<a href=\"/\">x</a>",
      "<img src=\"vbscript:x\">",
      "<svg><abbr></abbr></svg>",
      "<math></math>",
      "<!-- c -->",
      "<img srcset=\"x\">",
      "<iframe></iframe>",
      "<svg><path d=\"1\"></path></svg>",
  };
  // Inputs go straight to the checker without sanitising, and any one message is enough. For
  // example, "<a href=\"/\">" fails only for its missing rel, and the svg path fails only for its
  // d attribute.
  for (const char* html : bad) {
    EXPECT_FALSE(html_violations(html).empty()) << html;
  }
}

}  // namespace
}  // namespace vyr::render
