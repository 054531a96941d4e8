// Sanitising a document a stretch at a time. A stretch whose parse ends where it began (nothing
// left open, nothing waiting to be reopened, the tokenizer reading markup) parses the same alone as
// it does inside the whole document, so its sanitised form can be joined to the others.
#pragma once

#include <string>
#include <string_view>

namespace vyr::render {

enum class Fragment {
  closed,  // ends where it began; its sanitised form was appended
  open,    // leaves something open: nothing was appended
  failed,  // too big or too slow to parse: nothing was appended unless `last`
};

// Appends the sanitised form of `html` to `out` as sanitize_html would write it, when the stretch
// is closed. With `last` set the stretch ends the document, so whatever it leaves open does not
// matter: it is always appended (as the source in <pre> when it could not be parsed).
Fragment sanitize_stretch(std::string_view html, std::string& out, bool last);

}  // namespace vyr::render
