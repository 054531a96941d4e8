#include "vyr/app/packaged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::app {
namespace {

// The packaged UI must draw with the fonts of a plain Debian install, which has no emoji font:
// a character of an emoji block shows as a missing-glyph box there (the billing icon of the rail
// once did). The check reads every form a page, a script or a style sheet can write one in.

// The blocks whose characters fonts draw as emoji, or that plain fonts leave out.
bool in_emoji_block(char32_t c) {
  return (c >= 0x2600 && c <= 0x27BF)       // Miscellaneous Symbols, Dingbats
         || (c >= 0x2B00 && c <= 0x2BFF)    // Miscellaneous Symbols and Arrows
         || (c >= 0x1F000 && c <= 0x1FAFF)  // Mahjong Tiles to Symbols and Pictographs Ext-A
         || c == 0xFE0F;                    // the selector that asks for the emoji form
}

struct Hit {
  int line = 0;
  char32_t code_point = 0;
  std::string form;  // "literal", "entity", "script escape", "style escape"
};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The value of up to `max` hex digits at `pos`; `pos` moves past them.
std::optional<char32_t> hex_at(std::string_view s, size_t& pos, size_t max) {
  size_t end = pos;
  while (end < s.size() && end - pos < max && is_hex(s[end])) ++end;
  if (end == pos) return std::nullopt;
  const char32_t v =
      static_cast<char32_t>(std::stoul(std::string(s.substr(pos, end - pos)), nullptr, 16));
  pos = end;
  return v;
}

// Every character of an emoji block in `text`, with its line.
std::vector<Hit> emoji_in(std::string_view s) {
  std::vector<Hit> hits;
  int line = 1;
  auto found = [&](char32_t c, const char* form) {
    if (in_emoji_block(c)) hits.push_back({line, c, form});
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == '\n') {
      ++line;
      ++i;
    } else if (b >= 0x80) {
      // UTF-8: a lead byte and its continuation bytes.
      const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      char32_t c = n == 4 ? b & 0x07 : n == 3 ? b & 0x0F : b & 0x1F;
      for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
      if (n > 1) found(c, "literal");
      i += n;
    } else if (s.substr(i, 2) == "&#") {
      // A numeric character reference: &#128179; or &#x1F4B3;
      size_t p = i + 2;
      std::optional<char32_t> c;
      if (p < s.size() && (s[p] == 'x' || s[p] == 'X')) {
        ++p;
        c = hex_at(s, p, 8);
      } else {
        size_t end = p;
        while (end < s.size() && end - p < 9 && std::isdigit(static_cast<unsigned char>(s[end])))
          ++end;
        if (end > p) c = static_cast<char32_t>(std::stoul(std::string(s.substr(p, end - p))));
        p = end;
      }
      if (c) found(*c, "entity");
      i = std::max(p, i + 2);
    } else if (b == '\\' && i + 1 < s.size()) {
      size_t p = i + 1;
      if (s[p] == '\\') {
        i += 2;  // an escaped backslash starts nothing
      } else if (s[p] == 'u') {
        // A script escape: \u{1F4B3}, \u2709, or a surrogate pair \uD83D\uDCB3.
        ++p;
        std::optional<char32_t> c;
        if (p < s.size() && s[p] == '{') {
          ++p;
          c = hex_at(s, p, 8);
        } else {
          c = hex_at(s, p, 4);
          if (c && *c >= 0xD800 && *c <= 0xDBFF && s.substr(p, 2) == "\\u") {
            size_t q = p + 2;
            auto low = hex_at(s, q, 4);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              c = 0x10000 + ((*c - 0xD800) << 10) + (*low - 0xDC00);
              p = q;
            }
          }
        }
        if (c) found(*c, "script escape");
        i = p;
      } else if (is_hex(s[p])) {
        // A style sheet escape: \1F4B3 (up to six hex digits).
        auto c = hex_at(s, p, 6);
        found(*c, "style escape");
        i = p;
      } else {
        i = p;
      }
    } else {
      ++i;
    }
  }
  return hits;
}

std::string describe(const std::vector<Hit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    char cp[16];
    std::snprintf(cp, sizeof cp, "U+%04X", static_cast<unsigned>(h.code_point));
    out += "line " + std::to_string(h.line) + ": " + cp + " as " + h.form + "\n";
  }
  return out;
}

TEST(PackagedUiTest, EveryFormOfAnEmojiCharacterIsFound) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<char32_t> want;  // nullopt: nothing to find
  } cases[] = {
      {"literal", "<span>\xF0\x9F\x92\xB3</span>", 0x1F4B3},
      {"decimal entity", "<span>&#128179;</span>", 0x1F4B3},
      {"hex entity", "<span>&#x1f4b3;</span>", 0x1F4B3},
      {"gear of the symbols block", "<span>&#9881;</span>", 0x2699},
      {"envelope of the dingbats", "x = '\xE2\x9C\x89';", 0x2709},
      {"script escape in braces", "t = '\\u{1F4B3}';", 0x1F4B3},
      {"script surrogate pair", "t = '\\uD83D\\uDCB3';", 0x1F4B3},
      {"script escape of the symbols block", "t = '\\u2699';", 0x2699},
      {"style escape", ".x::before { content: '\\1F4B3 '; }", 0x1F4B3},
      {"emoji selector after a plain character", "\xE2\x86\x90\xEF\xB8\x8F", 0xFE0F},
      {"arrow entity", "<button>&#8592;</button>", std::nullopt},
      {"apostrophe entity", "'&#39;'", std::nullopt},
      {"punctuation", "starting\xE2\x80\xA6 \xC2\xB7 \xE2\x80\x94 \xE2\x96\xB8", std::nullopt},
      {"script escapes outside the blocks", "'\\u2014 \\u00b7 \\u{2026}'", std::nullopt},
      {"regular expression", "/^\\d+\\s*\\w$/", std::nullopt},
      {"escaped backslash", "'\\\\'", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hits = emoji_in(c.text);
    if (!c.want) {
      EXPECT_TRUE(hits.empty()) << c.name << ":\n" << describe(hits);
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.name << ":\n" << describe(hits);
    EXPECT_EQ(hits[0].code_point, *c.want) << c.name;
  }
  // The line is the one the character is on.
  const auto hits = emoji_in("<p>\n<p>\n<span>&#128179;</span>\n");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].line, 3);
}

TEST(PackagedUiTest, NoFileOfTheUiHoldsAnEmojiCharacter) {
  const std::filesystem::path dir = std::filesystem::path(VYR_SOURCE_DIR) / "ui";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // What the program serves: the copy packaged into it at build time.
    auto asset = ui_asset(name);
    ASSERT_TRUE(asset.has_value()) << name << " is in ui/ but not packaged";
    const std::string_view text(reinterpret_cast<const char*>(asset->data), asset->size);
    const auto hits = emoji_in(text);
    EXPECT_TRUE(hits.empty()) << name << ":\n" << describe(hits);
    ++files;
  }
  EXPECT_GE(files, 12);
}

}  // namespace
}  // namespace vyr::app
