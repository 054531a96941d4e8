// Markdown to HTML with cmark-gfm, configured as message bodies need it.
#pragma once

#include <string>
#include <string_view>

namespace vyr::render {

// Renders CommonMark with the GitHub extensions for tables, strikethrough and task lists (no
// autolink, no tag filter, no footnotes, no smart punctuation). Raw HTML in the Markdown is
// passed through, table alignment is written as style attributes and fenced code keeps its
// language only as a class, so the output is NOT safe to show: it must go through
// sanitize_html. `markdown` must be valid UTF-8. Thread-safe.
std::string markdown_to_html(std::string_view markdown);

// The Markdown as a message body shows it: byte for byte sanitize_html(markdown_to_html(...)),
// except that elements nested deeper than the sanitiser's nesting guard allows are left out
// (their content stays) instead of showing their tags as text. What cmark-gfm generates itself
// is written without being parsed again; only raw HTML goes through the sanitiser. Thread-safe.
std::string markdown_to_safe_html(std::string_view markdown);

// A topic's description as its profile shows it: CommonMark with strikethrough as the only
// extension (no tables, task lists or footnotes), raw HTML passed to the sanitiser, and only
// https URLs kept. Thread-safe.
std::string description_to_safe_html(std::string_view markdown);

}  // namespace vyr::render
