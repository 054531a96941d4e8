/*
 * Table-driven tests of the token helpers: cleaning up a pasted token, stripping quotes, the
 * length rule for each token prefix, the masked hint, and the choice between a stored token and a
 * fallback.
 */
#include "vyr/config/tokens.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

std::string rep(char c, size_t n) { return std::string(n, c); }

// Surrounding white space (Unicode spaces too), matching quotes and a case-insensitive "Bearer"
// prefix followed by spaces are removed. A lone "bearer", a tab after it, an inner quote or a
// non-ASCII look-alike prefix is left as it is.
TEST(TokensTest, NormalizeToken) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  'Bearer vyr_sess_abc'  ", "vyr_sess_abc"},
      {"\"\"", ""},
      {"bearer", "bearer"},
      {"BEARER   tok ", "tok"},
      {"bEaReR x", "x"},
      {"\"'mixed'\"", "mixed"},
      {"a\"b", "a\"b"},
      {"\u3000\u00a0tok\u2029", "tok"},
      {"Bearer\ttok", "Bearer\ttok"},
      {"\xc3\xa9"
       "earer tok",
       "\xc3\xa9"
       "earer tok"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_token(c.in), c.want) << c.in;
}

TEST(TokensTest, StripQuotes) {
  // Pairs are peeled while the first and last characters are matching quotes, in any mix of ' and
  // ", and an inner quote survives; spaces outside the quotes stop any stripping.
  EXPECT_EQ(strip_quotes("'\"x'y\"'"), "x'y");
  EXPECT_EQ(strip_quotes("''\"\""), "");
  EXPECT_EQ(strip_quotes(" 'x' "), " 'x' ");
}

// Known prefixes need at least 16 characters after the prefix; anything else needs 24 in all. The
// live prefixes are checked before the plain ones, so 11 characters after vyr_pk_live_ fail even
// though they make 16 after vyr_pk_.
TEST(TokensTest, TokenLooksValid) {
  struct Case {
    std::string token;
    bool valid;
  } cases[] = {
      {"vyr_sess_" + rep('a', 15), false},
      {"vyr_sess_" + rep('a', 16), true},
      {"  Bearer vyr_sess_" + rep('a', 16) + " ", true},
      {"vyr_dk_" + rep('a', 15), false},
      {"vyr_dk_" + rep('a', 16), true},
      {"vyr_pk_" + rep('a', 15), false},
      {"vyr_pk_" + rep('a', 16), true},
      {"vyr_pk_live_" + rep('a', 11), false},  // would pass as a plain publish key
      {"vyr_pk_live_" + rep('a', 15), false},
      {"vyr_pk_live_" + rep('a', 16), true},
      {"vyr_sk_" + rep('a', 16), true},
      {"vyr_sk_live_" + rep('a', 15), false},
      {"vyr_sk_live_" + rep('a', 16), true},
      {"vyr_pk_live_", false},
      {rep('x', 23), false},
      {rep('x', 24), true},
      {"vyr_sess" + rep('a', 15), false},  // no underscore: judged as an unknown kind (23)
      {"vyr_sess" + rep('a', 16), true},   // ... accepted at 24
      {"short", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(token_looks_valid(c.token), c.valid) << c.token;
}

// The first and last four characters stay around an ellipsis, counted in characters, not bytes;
// eight characters or fewer show only the ellipsis.
TEST(TokensTest, TokenHint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"12345678", "\u2026"},
      {"123456789",
       "1234\u2026"
       "6789"},
      {"vyr_sess_abcdefghijklmnop", "vyr_\u2026mnop"},
      {"\u00e9\u00e9\u00e9\u00e9xyz\u00fc\u00fc\u00fc\u00fc",
       "\u00e9\u00e9\u00e9\u00e9\u2026\u00fc\u00fc\u00fc\u00fc"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u2026"},  // 8 characters, 16 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(token_hint(c.in), c.want) << c.in;
}

// A valid stored value wins; otherwise the fallback is tried. The result is the normalized token,
// or empty when neither is valid.
TEST(TokensTest, FirstValidToken) {
  std::string good = "vyr_pk_" + rep('g', 16), other = "vyr_sk_" + rep('o', 16);
  EXPECT_EQ(first_valid_token(good, other), good);
  EXPECT_EQ(first_valid_token("junk", " '" + other + "' "), other)
      << "a bad stored value does not hide a good fallback";
  EXPECT_EQ(first_valid_token(std::nullopt, other), other);
  EXPECT_EQ(first_valid_token("junk", std::nullopt), "");
  EXPECT_EQ(first_valid_token(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace vyr
