// The sanitiser's allow-list: which elements, attributes and URL schemes a message body keeps.
#pragma once

#include <string_view>

namespace vyr::render {

enum class UrlRule { kBody, kHttpsOnly };

// HTML elements kept, by lowercase name: the allow-list's own copy of the name (static
// storage), or empty when the element is not kept.
std::string_view allowed_element(std::string_view name);

// The same for elements inside an SVG drawing: the drawing elements and links. HTML names the
// parser put into the SVG namespace (an abbr inside svg, say) are not among them.
std::string_view allowed_svg_element(std::string_view name);

// Elements removed together with everything inside them.
bool content_dropped(std::string_view name);

// Attributes kept on an allowed element: the ones every element may carry and the element's
// own.
bool attribute_allowed(std::string_view element, std::string_view attribute);

// Attributes whose value is a URL and must pass url_allowed.
bool is_url_attribute(std::string_view attribute);

// True when a browser would read `value` as a relative URL or one with the scheme http, https
// or data (kBody); only as an https URL (kHttpsOnly).
bool url_allowed(std::string_view value, UrlRule rule = UrlRule::kBody);

}  // namespace vyr::render
