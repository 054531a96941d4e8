/*
 * Tests for the Unicode text helpers: trimming by a fixed White_Space set, counting and taking
 * scalar values, cutting quoted text with its byte length appended, lower-casing, and
 * percent-encoding one path segment. Most checks are case tables over UTF-8 byte strings, where
 * malformed bytes are kept and counted one by one instead of rejected.
 */
#include "vyr/util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr {
namespace {

TEST(Text, WhiteSpaceTrimCoversTheFixedSet) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xc2\x85\xc2\xa0x\xe1\x9a\x80", "x"},                      // U+0085, U+00A0, U+1680
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+2000, U+200A, U+2028/9
      {"\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not White_Space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // nor is U+FEFF
      {"\xff x \xff", "\xff x \xff"},                              // bad bytes are kept
      {"\x1c\x1dx", "\x1c\x1dx"},                                  // nor the separators
  };
  // Streaming the input names the failing case, because the table has no labels.
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  // The start and end variants trim only their own side.
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
}

// Counts are in scalar values, not bytes, and a malformed byte counts as one value, so "a\xffz"
// gives 3.
TEST(Text, LengthsAndTruncationCountScalarValues) {
  const struct {
    const char* in;
    size_t count;
    size_t n;
    const char* taken;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"h\xc3\xa9llo", 5, 2, "h\xc3\xa9"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2, 1, "\xf0\x9f\x98\x80"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 2, 5, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"a\xffz", 3, 2, "a\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.in), c.count) << c.in;
    // take_chars returns the input whole when n exceeds its count, as the 2-character case with n
    // = 5 shows.
    EXPECT_EQ(take_chars(c.in, c.n), c.taken) << c.in;
  }
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";
  // 100 two-byte characters cut to 80 give 80 characters and 160 bytes, so take_chars never splits
  // a sequence.
  EXPECT_EQ(char_count(take_chars(hundred, 80)), 80u);
  EXPECT_EQ(take_chars(hundred, 80).size(), 160u);
}

// Text longer than max bytes keeps the longest prefix that fits without splitting a character and
// adds "... (N bytes)", where N is the original length. Text that fits is returned unchanged.
TEST(Text, QuotedTextsAreCutWithTheirLength) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"ab\xc3\xa9z", 3, "ab... (5 bytes)"},        // é is not split
      {"a\xff\xffz", 3, "a\xff\xff... (4 bytes)"},  // bad bytes count one each
      {std::string(1 << 20, 'q'), kQuotedTextBytes,
       std::string(kQuotedTextBytes, 'q') + "... (1048576 bytes)"},
  };
  // Only the first 10 bytes go into the failure message, which keeps the 1 MiB case readable.
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.in, c.max), c.out) << c.in.substr(0, 10);
}

TEST(Text, LowerCaseByUnicodeMapping) {
  EXPECT_EQ(to_lower("DEV"), "dev");
  EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");        // ÉTÉ
  EXPECT_EQ(to_lower("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");          // ΣΑ
  EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));  // NUL kept
  EXPECT_EQ(to_lower("A\xff"), "a\xff");
  // ascii_lower changes only A–Z and leaves É untouched.
  EXPECT_EQ(ascii_lower("\xc3\x89Z"), "\xc3\x89z");
}

TEST(Text, PercentEncodingOfOnePathSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"%", "%25"},
      {"..", ".."},
      {"\xc3\xa9", "%C3%A9"},
      {"+&=", "%2B%26%3D"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_segment(in), out) << in;
}

}  // namespace
}  // namespace vyr
