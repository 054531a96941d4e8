// A small absolute-URL parser for the decisions the shell makes about URLs (navigation,
// return links, the browser starter). It follows the WHATWG URL rules for the parts those
// decisions look at: scheme, user name, host (domain, IPv4, IPv6), port, and serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/util/result.h"

namespace vyr::platform {

enum class HostKind { kNone, kDomain, kIpv4, kIpv6, kOpaque };

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-encoded form)
  std::string password;
  HostKind host_kind = HostKind::kNone;
  std::string host;              // domain lower-cased; IPv4 dotted decimal; IPv6 without brackets
  uint32_t ipv4 = 0;             // valid when host_kind == Ipv4
  std::optional<uint16_t> port;  // absent when default for the scheme or not given
  std::string path;              // "/..." for hierarchical URLs, opaque text otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool opaque_path = false;  // "mailto:x", "data:...", "about:blank"

  bool has_host() const { return host_kind != HostKind::kNone; }
  // The URL in its canonical text form.
  std::string serialize() const;
};

// Parses an absolute URL. Errors use the wording of common URL libraries, e.g.
// "relative URL without a base", "invalid port number", "invalid IPv4 address".
Result<Url> parse_url(std::string_view text);

}  // namespace vyr::platform
