/*
 * Maps request paths onto packaged asset files. content_type_for picks a media type from the file
 * extension, and asset_path_for turns a URL path into a relative file name, refusing any segment
 * that could leave the folder or hide an encoded name.
 */
#include <vector>

#include "vyr/platform/assets.h"

namespace vyr::platform {

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  // The first matching suffix wins. With no match, such as "font.ttf" or a name without a dot, the
  // generic binary type is returned.
  for (const auto& e : kTypes) {
    if (path.size() >= e.ext.size() && path.substr(path.size() - e.ext.size()) == e.ext)
      return e.type;
  }
  return "application/octet-stream";
}

std::optional<std::string> asset_path_for(std::string_view request_path) {
  // The root maps to the index page, so "" and "/" never reach the segment loop.
  if (request_path.empty() || request_path == "/") return "index.html";
  if (request_path.front() != '/') return std::nullopt;
  std::vector<std::string> segs;
  size_t start = 1;
  // The loop runs one step past the end so that the last segment is flushed. A trailing slash
  // therefore leaves an empty final segment and the whole path is refused: "/css/" fails, while
  // "/css/a.css" gives "css/a.css".
  for (size_t i = 1; i <= request_path.size(); ++i) {
    if (i == request_path.size() || request_path[i] == '/') {
      std::string_view seg = request_path.substr(start, i - start);
      start = i + 1;
      // Anything that could step outside the folder or hide a name is refused outright,
      // rather than normalised: the packaged files have plain names.
      if (seg.empty() || seg == "." || seg == ".." || seg.find('%') != std::string_view::npos ||
          seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
        return std::nullopt;
      segs.emplace_back(seg);
    }
  }
  std::string out;
  // Segments are joined with single slashes and no leading slash.
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

}  // namespace vyr::platform
