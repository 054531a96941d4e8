/*
 * Checks Result and Status: parse_digit gives a digit's value or an error text, and check_pair
 * chains two parses through VYR_TRY_STATUS; the tests read each side, see which error comes back,
 * and move out a value that cannot be copied.
 */
#include "vyr/util/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace vyr {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
  return c - '0';
}

Status check_pair(char a, char b) {
  // An error here returns at once, so for 'a' and 'b' only "not a digit: a" comes back.
  VYR_TRY_STATUS(parse_digit(a));
  VYR_TRY_STATUS(parse_digit(b));
  return {};
}

TEST(Result, ValueAndErrorAreApart) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, TryReturnsTheFirstError) {
  EXPECT_TRUE(check_pair('1', '2').ok());
  EXPECT_EQ(check_pair('1', 'b').error(), "not a digit: b");
  EXPECT_EQ(check_pair('a', 'b').error(), "not a digit: a");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(5));
  ASSERT_TRUE(r.ok());
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace vyr
