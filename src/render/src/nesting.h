// A cheap guard in front of the HTML parser. Its tree builder checks element scope by walking
// the stack of open elements, so every start tag costs time in proportion to the nesting depth:
// a 1 MiB body of unclosed <div>s would take minutes. Start tags that would nest deeper than a
// browser lets a document go are turned into text before parsing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyr::render {

// Browsers stop nesting at about this depth too.
inline constexpr std::size_t kMaxNesting = 512;

// Returns `html` with the "<" of every start tag that an estimate of the open-element stack
// puts deeper than `max_depth` written as "&lt;". The estimate follows end tags, skips void
// elements, elements whose end tag is implied by their next sibling, the content of raw-text
// elements and comments; it errs towards counting too deep, never too shallow. Once a start
// tag has been made text, end tags that match nothing open are made text too. When nothing
// is too deep the text is returned unchanged.
std::string limit_nesting(std::string_view html, std::size_t max_depth = kMaxNesting);

}  // namespace vyr::render
