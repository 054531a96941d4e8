// Unicode text helpers. Texts are UTF-8; "characters" are Unicode scalar values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// True for the 25 code points of the Unicode White_Space property: U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(uint32_t cp);

// `s` without leading and/or trailing White_Space characters. The result points into `s`.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// The runs of `s` between White_Space characters, in order (no empty ones). They point into `s`.
std::vector<std::string_view> split_white_space(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Number of characters in `s`. A byte that does not begin a well-formed sequence counts as one.
size_t char_count(std::string_view s);

// The first `n` characters of `s`, or all of `s` when it is shorter; never splits a character.
std::string take_chars(std::string_view s, size_t n);

// The most bytes of a text from outside (a frame, a service reply) that an error text or a log
// line quotes: a faulty peer can send megabytes, and every quote of them would go to the log.
inline constexpr size_t kQuotedTextBytes = 256;

// How a quote that was cut says so, after its closing mark if it has one: "... (N bytes)", N being
// the full length.
std::string cut_text_note(size_t full_bytes);

// The first characters of `s` that fit in `max_bytes` bytes; never splits a character (a byte
// that does not begin a well-formed sequence counts as one). The result points into `s`.
std::string_view take_bytes(std::string_view s, size_t max_bytes);

// `s` for quoting in an error text or a log line: whole when it has at most `max_bytes` bytes,
// else take_bytes of it followed by cut_text_note.
std::string cut_text(std::string_view s, size_t max_bytes = kQuotedTextBytes);

// `s` in lower case by Unicode case mapping (GLib's g_utf8_strdown). A text that is not
// well-formed UTF-8 is returned with only its ASCII letters lowered.
std::string to_lower(std::string_view s);

// `s` with ASCII letters A-Z lowered and every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Percent-encoding of one URL path segment: ASCII letters, digits, "-", ".", "_" and "~" stay;
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode_segment(std::string_view s);

}  // namespace vyr
