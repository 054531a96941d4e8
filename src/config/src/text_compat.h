// Text helpers the settings code needs.
#pragma once

#include <string_view>

namespace vyr::config_detail {

// Trims Unicode White_Space (the 25 code points) at both ends.
std::string_view trim_white_space(std::string_view text);

// Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vyr::config_detail
