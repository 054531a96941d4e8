// The HTML sanitiser: the security boundary between a message body and the app's page.
#pragma once

#include <string>
#include <string_view>

namespace vyr::render {

// Parses `html` as an HTML5 fragment (as if it were the contents of a div) and writes it back
// keeping only the allowed elements, attributes and URL schemes:
//  - elements not on the allow-list are dropped but their content stays, except script and
//    style, whose content goes with them; comments, doctypes and processing instructions go;
//  - an element that would change namespace in a way the HTML parser only allows through
//    elements we drop (SVG or MathML tricks) goes with its content, so that what the page
//    re-parses is the tree that was checked;
//  - URL attributes (href, src, cite) keep only http, https, data or relative URLs, judged the
//    way a browser reads them (entities decoded, tabs and line breaks ignored, leading and
//    trailing controls and spaces stripped);
//  - every a element gets rel="noopener noreferrer".
// Text is escaped on output, attribute values are always double-quoted. Never fails; input
// that is not valid UTF-8 is read with replacement characters. Thread-safe.
std::string sanitize_html(std::string_view html);

// The same with one change: a URL attribute is kept only when it is an https URL (relative
// URLs and every other scheme lose it). For texts that topic owners write, such as a topic's
// description.
std::string sanitize_html_https_only(std::string_view html);

}  // namespace vyr::render
