// Helpers shared by the MLS tests: reading the interop vector files and hex fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vyr/mls/bytes.h"
#include "vyr/test/ok.h"

namespace vyr::mls::testing {

inline std::string vectors_dir() { return std::string(VYR_SHARED_DIR) + "/mls"; }

// The parsed vector file, or null when the shared references are not there at all (a checkout
// without ../shared). A file missing from references that are there is a failure.
inline nlohmann::json load_vectors(const std::string& relative) {
  std::error_code ec;
  if (!std::filesystem::is_directory(vectors_dir(), ec)) return nullptr;
  std::string path = vectors_dir() + "/" + relative;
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

// Whether missing shared references fail the vector tests instead of skipping them.
inline bool vectors_required() {
  const char* v = std::getenv("VYR_REQUIRE_MLS_VECTORS");
  return v != nullptr && std::string_view(v) == "1";
}

inline std::string vectors_missing() {
  return "MLS test vectors missing: " + vectors_dir() +
         " does not exist (put the shared references in ../shared next to the checkout, or "
         "configure with -DVYR_SHARED_DIR=...)";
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

// Loads a vector file into `var`, or, when the shared references are not there at all, skips the
// test saying which folder is missing; under VYR_REQUIRE_MLS_VECTORS=1 (set by scripts/test, so
// CI cannot go green without them) it fails instead. The vectors are read in place from the
// shared references next to the checkout, never copied.
#define VYR_LOAD_VECTORS(var, file)                             \
  auto var = ::vyr::mls::testing::load_vectors(file);           \
  if (var.is_null()) {                                          \
    if (::vyr::mls::testing::vectors_required())                \
      GTEST_FAIL() << ::vyr::mls::testing::vectors_missing()    \
                   << "; VYR_REQUIRE_MLS_VECTORS=1 needs them"; \
    GTEST_SKIP() << ::vyr::mls::testing::vectors_missing();     \
  }
#define EXPECT_HEX_EQ(a, b) EXPECT_EQ(::vyr::mls::to_hex(a), ::vyr::mls::to_hex(b))
