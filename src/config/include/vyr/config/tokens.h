// Bearer tokens: normalising pasted text, recognising each kind by its shape, and the short hint
// that stands in for a token wherever it would be shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// Removes every leading and trailing ' and " (any mix, any number); inner quotes stay.
std::string strip_quotes(std::string_view text);

// Trim, strip quotes, trim, then drop one leading "bearer " (ASCII case-insensitive) and trim.
std::string normalize_token(std::string_view text);

// Whether the normalised text has the shape of a known token kind (prefix + minimum length).
bool token_looks_valid(std::string_view text);

// "" for "", "…" for 1..8 characters, else first four + "…" + last four (counted in Unicode
// scalar values of the text as given; it is not normalised).
std::string token_hint(std::string_view text);

// The first of `stored`, `fallback` whose normalised form passes token_looks_valid, normalised;
// else "".
std::string first_valid_token(const std::optional<std::string>& stored,
                              const std::optional<std::string>& fallback);

}  // namespace vyr
