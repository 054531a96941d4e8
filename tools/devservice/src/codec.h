// Small byte and text helpers of the service: encodings, digests, ids, time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "vyr/util/result.h"

namespace vyr::devservice {

std::string base64_encode(std::string_view bytes);
// Standard padded alphabet; nullopt on any other input.
std::optional<std::string> base64_decode(std::string_view text);

std::string sha256_hex(std::string_view bytes);  // 64 lowercase hex digits
std::string random_hex(std::size_t bytes);       // from the OS random source

// Decodes %XX escapes; nullopt for a "%" not followed by two hex digits. With form = true a
// "+" becomes a blank (application/x-www-form-urlencoded).
std::optional<std::string> percent_decode(std::string_view text, bool form = false);

// Splits "a=1&b=2" into decoded pairs, in order; nullopt when an escape is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view q);

// The current UTC time as "2026-12-13T14:42:21.123Z".
std::string now_iso8601();

bool iequals(std::string_view a, std::string_view b);

// Topic ids: "t_" and 24 lowercase hex digits, not all zero.
bool is_topic_id(std::string_view id);

// Creates the directory (and its parents) when missing; a directory created here is 0700, as it
// holds keys and tokens.
Status make_private_dir(const std::string& dir);

}  // namespace vyr::devservice
