// ASSERT_OK(expr) and EXPECT_OK(expr) for anything with ok() and error() (Result<T>, Status,
// ApiResult<T>): on failure the message names the expression and prints its error text; more
// can be streamed after it: ASSERT_OK(load(path)) << path;
// Header only, so that every test binary can use it (vyr_tests links it); the rest of the
// shared test support is in support.h.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vyr::test::detail {

// The error of a failed result as text: streamed when it can be; an ApiError through
// api_error_text, found by argument-dependent lookup when the test includes vyr/net/api.h;
// an error record with a `text` member through that.
template <class E>
std::string error_text(const E& e) {
  if constexpr (requires(std::ostream & o) { o << e; }) {
    std::ostringstream s;
    s << e;
    return s.str();
  } else if constexpr (requires { api_error_text(e); }) {
    return api_error_text(e);
  } else if constexpr (requires { std::string(e.text); }) {
    return std::string(e.text);
  } else {
    return "(error not printable)";
  }
}

}  // namespace vyr::test::detail

#define VYR_TEST_OK_(expr, on_failure)                          \
  switch (0)                                                    \
  case 0:                                                       \
  default:                                                      \
    if (const auto& vyr_test_ok_ = (expr); vyr_test_ok_.ok()) { \
    } else                                                      \
      on_failure("") << #expr                                   \
                     << " failed: " << ::vyr::test::detail::error_text(vyr_test_ok_.error())

#define ASSERT_OK(expr) VYR_TEST_OK_(expr, GTEST_FATAL_FAILURE_)
#define EXPECT_OK(expr) VYR_TEST_OK_(expr, GTEST_NONFATAL_FAILURE_)
