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

std::string markdown_of(std::size_t size) {
  std::string markdown;
  while (markdown.size() < size) {
    markdown += "## Section\n\nSome *emphasis*, a [link](https://example.com/a) and `code`.\n\n";
    markdown += "- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  }
  return markdown;
}

// A long body needs chunks mapped on their own; what it took must be given back once its
// render ends, not kept resident for the rest of the process (a megabyte body takes tens of
// megabytes). A body that needed one chunk leaves it for the next.
TEST(RenderArena, LongRendersGiveBackTheirMappedChunks) {
  const std::string medium = markdown_of(40 * 1024);
  const std::string markdown = markdown_of(kMiB);
  std::string html;
  while (html.size() < kMiB) html += "<p title=\"t\"><b>bold</b> <i>it</i></p>\n";
  EnvelopeFacts envelope{"m1", std::nullopt, "", std::string("markdown"), std::nullopt};
  struct Step {
    const char* name;
    std::function<std::string()> render;
    std::size_t left;  // mapped bytes held once it is done
  };
  const Step steps[] = {
      {"medium body", [&] { return markdown_to_safe_html(medium); }, Arena::kMappedChunkBytes},
      {"long body", [&] { return markdown_to_safe_html(markdown); }, 0},
      {"medium body again", [&] { return markdown_to_safe_html(medium); },
       Arena::kMappedChunkBytes},
      {"long body view", [&] { return render_body(envelope, markdown, "text/markdown").html; }, 0},
      // Its parse needed one chunk, the sanitiser's many.
      {"long Markdown of raw HTML", [&] { return markdown_to_safe_html(html); },
       Arena::kMappedChunkBytes},
      {"long HTML through the sanitiser", [&] { return sanitize_html(html); }, 0},
  };
  for (const auto& step : steps) {
    const std::string out = step.render();
    EXPECT_GT(out.size(), medium.size() / 2) << step.name;
    EXPECT_EQ(Arena::mapped_bytes(), step.left) << step.name;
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

namespace vyr::render {
namespace {

// Blocks carry no size: a block grows in place only when it was handed out last, and one that
// moves may copy only memory handed out before, never past its chunk's last block.
TEST(RenderArena, GrowsTheLastBlockAndBoundsWhatAMoveCopies) {
  Arena arena;
  auto* a = static_cast<unsigned char*>(arena.take(10));
  auto* b = static_cast<unsigned char*>(arena.take(100));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  struct Case {
    const char* name;
    bool got;
    bool expected;
  };
  const Case grows[] = {
      {"an earlier block stays where it is", arena.extend(a, 200), false},
      {"the last block grows in place", arena.extend(b, 1000), true},
      {"and shrinks without moving", arena.extend(b, 10), true},
      {"but not past its chunk", arena.extend(b, 1u << 20), false},
      {"nor from outside the arena", arena.extend(&arena, 10), false},
  };
  for (const auto& c : grows) EXPECT_EQ(c.got, c.expected) << c.name;

  // `b` keeps the 1000 bytes it grew to: the next block lies past them.
  auto* c = static_cast<unsigned char*>(arena.take(16));
  ASSERT_NE(c, nullptr);
  EXPECT_GE(c, b + 1000);
  EXPECT_EQ(arena.room_from(a), static_cast<std::size_t>(c + 16 - a));
  EXPECT_EQ(arena.room_from(c), 16u);
  EXPECT_EQ(arena.room_from(&arena), 0u);

  // Once a later chunk is in use, an earlier chunk's room ends at its last block.
  auto* big = static_cast<unsigned char*>(arena.take(200 * 1024));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(arena.room_from(c), 16u);
  EXPECT_EQ(arena.room_from(big), 200u * 1024);
  EXPECT_FALSE(arena.extend(c, 32));
}

}  // namespace
}  // namespace vyr::render
