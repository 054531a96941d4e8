#include "../src/arena.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vyr/render/body.h"
#include "vyr/render/markdown.h"
#include "vyr/render/sanitize.h"

namespace vyr::render {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// A long body needs chunks mapped on their own; what it took must be given back once its
// render ends, not kept resident for the rest of the process (a megabyte body takes tens of
// megabytes).
TEST(RenderArena, LongRendersGiveBackTheirMappedChunks) {
  std::string markdown;
  while (markdown.size() < kMiB) {
    markdown += "## Section\n\nSome *emphasis*, a [link](https://example.com/a) and `code`.\n\n";
    markdown += "- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  }
  std::string html;
  while (html.size() < kMiB) html += "<p title=\"t\"><b>bold</b> <i>it</i></p>\n";
  EnvelopeFacts envelope{"m1", std::nullopt, "", std::string("markdown"), std::nullopt};
  struct Case {
    const char* name;
    std::function<std::string()> render;
  };
  const Case cases[] = {
      {"Markdown body", [&] { return markdown_to_safe_html(markdown); }},
      {"Markdown with raw HTML", [&] { return markdown_to_safe_html(html); }},
      {"body view", [&] { return render_body(envelope, markdown, "text/markdown").html; }},
      {"sanitiser", [&] { return sanitize_html(html); }},
  };
  for (const auto& c : cases) {
    std::string out = c.render();
    EXPECT_GT(out.size(), kMiB / 2) << c.name;
    EXPECT_EQ(Arena::mapped_bytes(), 0u) << c.name;
  }

  // The chunks are there while an arena lives, and all gone with it.
  {
    Arena arena;
    for (std::size_t taken = 0; taken < 40 * kMiB; taken += 4096) {
      ASSERT_NE(arena.take(4096), nullptr);
    }
    EXPECT_GE(Arena::mapped_bytes(), 32 * kMiB);
  }
  EXPECT_EQ(Arena::mapped_bytes(), 0u);
}

}  // namespace
}  // namespace vyr::render
