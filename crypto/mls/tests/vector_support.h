// Helpers shared by the MLS tests: reading the interop vector files and hex fields.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "vyr/mls/bytes.h"

namespace vyr::mls::testing {

inline nlohmann::json load_vectors(const std::string& relative) {
  std::string path = std::string(VYR_SHARED_DIR) + "/mls/" + relative;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(in);
}

// The bytes of a hex field; a missing or bad field fails the test and yields nothing.
inline Bytes hex(const nlohmann::json& v) {
  if (!v.is_string()) {
    ADD_FAILURE() << "expected a hex string, got " << v.dump();
    return {};
  }
  auto b = from_hex(v.get<std::string>());
  if (!b) {
    ADD_FAILURE() << b.error();
    return {};
  }
  return *b;
}

inline std::string hex_of(ByteView b) { return to_hex(b); }

// One line per vector file: which file and how many entries were checked or skipped.
inline void report(const std::string& file, size_t checked, size_t skipped = 0,
                   const std::string& why = "") {
  std::cout << "[vectors] " << file << ": " << checked << " entries checked";
  if (skipped > 0) std::cout << ", " << skipped << " skipped (" << why << ")";
  std::cout << std::endl;
}

}  // namespace vyr::mls::testing

// Fails the test with the error text when a Result is not ok.
#define ASSERT_OK(expr)                                          \
  do {                                                           \
    const auto& vyr_r_ = (expr);                                 \
    ASSERT_TRUE(vyr_r_.ok()) << #expr << ": " << vyr_r_.error(); \
  } while (0)
#define EXPECT_HEX_EQ(a, b) EXPECT_EQ(::vyr::mls::to_hex(a), ::vyr::mls::to_hex(b))
