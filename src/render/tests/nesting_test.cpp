/*
 * Tests limit_nesting, which takes HTML and a depth limit and turns each start tag that would open
 * an element past the limit into text by escaping its '<', leaving all other markup as it was. The
 * table pins down what counts toward the depth: void and implied-end elements do not, nor do
 * comments or raw text content. Quoted '>' inside attributes does not end a tag, self-closing
 * syntax counts only in SVG, and HTML integration points inside SVG restore HTML rules. After the
 * first cut, end tags that close nothing open also become text; before any cut they pass
 * unchanged.
 */
#include "../src/nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr::render {
namespace {

TEST(RenderLimitNesting, CountsOnlyWhatNests) {
  struct Case {
    const char* name;
    std::string html;
    std::string limited;
    // Most cases use a limit of 2, so the third open element is the first one cut. For example,
    // "<div><b><i>x" keeps div and b and writes "&lt;i>x".
    std::size_t limit = 2;
  };
  const Case cases[] = {
      {"third level is text", "<div><b><i>x</i></b></div>", "<div><b>&lt;i>x&lt;/i></b></div>"},
      {"end tags close", "<div><b></b></div><div><b></b></div>",
       "<div><b></b></div><div><b></b></div>"},
      {"end tag closes what it skips", "<div><b></div><u><s><q>", "<div><b></div><u><s>&lt;q>"},
      {"void and implied-end elements", "<div><b><br><img><p>a<p>b<li>c<td>d",
       "<div><b><br><img><p>a<p>b<li>c<td>d"},
      {"comments and doctypes", "<div><b><!-- <i> --><!DOCTYPE x><?pi <i>?>",
       "<div><b><!-- <i> --><!DOCTYPE x><?pi <i>?>"},
      {"raw text content", "<div><b><script><i><u></SCRIPT><textarea><i></textarea>",
       "<div><b><script><i><u></SCRIPT><textarea><i></textarea>"},
      {"noscript content is markup", "<noscript><b><i></i></b></noscript>",
       "<noscript><b>&lt;i>&lt;/i></b></noscript>"},
      {"quoted > in attributes", "<div title=\"a>b\"><b title='>'><i>",
       "<div title=\"a>b\"><b title='>'>&lt;i>"},
      {"self-closing counts in svg only", "<svg><g/><g/><g/></svg><div/><b/><i/>",
       "<svg><g/><g/><g/></svg><div/><b/>&lt;i/>"},
      {"svg style is not raw text", "<svg><style><g><i>", "<svg><style>&lt;g>&lt;i>"},
      {"not a tag", "a < b <3 </ >", "a < b <3 </ >"},
      {"unterminated tag", "<div><b><i", "<div><b>&lt;i"},
      {"stray end tags after a cut become text", "<div><b><i><u></u></i></b></div></p></li></q>",
       "<div><b>&lt;i>&lt;u>&lt;/u>&lt;/i></b></div></p></li>&lt;/q>"},
      {"stray end tags are left alone before any cut", "</i><div></q>", "</i><div></q>"},
      // The parser moves the div out of the b instead of closing it.
      {"a formatting end tag closes only its element", "<b><div></b><i><u>",
       "<b><div></b><i>&lt;u>"},
      {"a self-closed svg opens nothing", "<svg/><div/><b/><i/>", "<svg/><div/><b/>&lt;i/>"},
      {"integration points bring back html rules", "<svg><desc><div/><b/><i/>",
       "<svg><desc><div/><b/>&lt;i/>", 4},
      {"svg inside them is foreign again", "<svg><desc><svg><g/><g/><g/>",
       "<svg><desc><svg><g/><g/><g/>", 3},
  };
  // The case name is streamed into each failure to identify the row.
  for (const auto& c : cases) {
    EXPECT_EQ(limit_nesting(c.html, c.limit), c.limited) << c.name;
  }
}

}  // namespace
}  // namespace vyr::render
