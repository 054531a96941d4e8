/*
 * Checks that GumboArena abandons a parse once its memory budget or processor time runs out. One
 * large document is parsed under four limit pairs, and the test compares only whether parse
 * returns a tree or nullptr.
 */
#include "../src/gumbo_arena.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr::render {
namespace {

// A parse that outgrows its memory budget or its processor time is abandoned, not finished.
TEST(RenderGumboArena, AbandonsParsesOverBudget) {
  std::string html;
  // 20000 copies of a 15-byte paragraph make 300000 bytes of source, far more than the 64 KiB
  // budget in the third case.
  for (int i = 0; i < 20000; ++i) html += "<p><b>x</b></p>";
  struct Case {
    const char* name;
    std::size_t budget;
    double cpu_seconds;
    bool parsed;
  };
  const Case cases[] = {
      {"no limits", static_cast<std::size_t>(-1), 0, true},
      {"ample limits", 512u << 20, 60, true},
      {"memory budget spent", 64 * 1024, 0, false},
      {"processor time spent", static_cast<std::size_t>(-1), 1e-9, false},
  };
  for (const auto& c : cases) {
    GumboArena arena(c.budget, c.cpu_seconds);
    GumboOptions options = kGumboDefaultOptions;
    arena.install(options);
    GumboOutput* output = arena.parse(options, html.data(), html.size());
    EXPECT_EQ(output != nullptr, c.parsed) << c.name;
  }
}

}  // namespace
}  // namespace vyr::render
