// An independent check of sanitised HTML for the tests and the fuzz target: re-parses the
// output the way the page does (an HTML fragment inside a div) and lists everything in it that
// the allow-list does not permit. Written from the allow-list itself, not from the sanitiser's
// tables, so that a slip in either shows up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyr::render::testing {

// One line per offending element, attribute, URL, comment or missing rel; empty when clean.
std::vector<std::string> html_violations(std::string_view html);

}  // namespace vyr::render::testing
