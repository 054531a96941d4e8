// The packaged web UI: file lookup, content types and the response headers of our scheme.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::platform {

struct Asset {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// Finds a packaged file by its path below the UI folder ("index.html", "shell.js").
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// Content-Security-Policy of every page we serve.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

// Content-Type for a packaged file, by extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// Maps a request path of our scheme ("/index.html", "/", "/a/../b") to a packaged file name,
// or nullopt when it leaves the UI folder or is malformed.
std::optional<std::string> asset_path_for(std::string_view request_path);

}  // namespace vyr::platform
