/*
 * Parses absolute URL text into a Url and writes it back in canonical form. parse_url trims the
 * text, strips tabs and newlines, lowercases the scheme and splits off the fragment and query. It
 * then follows one of three routes: file URLs, URLs with an authority, or opaque paths, with
 * parse_host and normalize_path filling in the host and path. Hosts of special schemes are
 * decoded, lowercased and classified as IPv4, IPv6 or domain, and IP hosts are stored as their
 * serialized text. Url::serialize rebuilds the text from these fields, so parsing and then
 * serializing gives the canonical string.
 */
#include "vyr/platform/url.h"

#include <array>
#include <cctype>
#include <vector>

namespace vyr::platform {
namespace {

// Special schemes treat '\\' as a slash, always take an authority and get the stricter host
// parsing in parse_host.
bool is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool c0_or_space(unsigned char c) { return c <= 0x20; }

// Percent-encodes the bytes a URL component must not carry literally.
std::string encode(std::string_view in, std::string_view extra) {
  // Every byte outside printable ASCII 0x21..0x7e is escaped, so a space becomes "%20". The extra
  // argument lists further characters to escape; '%' itself is left alone unless listed.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x21 || c > 0x7e || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded. A lone or malformed escape such as "%g1"
    // is copied unchanged.
    if (in[i] == '%' && i + 2 < in.size() && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
      out += static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or leading-zero octal. nullopt when not a number.
std::optional<uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  // A "0x" prefix selects hex, and a leading 0 on a multi-digit part selects octal: "0x1F" is 31,
  // "017" is 15, and a lone "0" stays decimal zero. A bare "0x" counts as zero.
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  uint64_t v = 0;
  for (char c : p) {
    int d = hexval(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    // Stops once the value is above every range parse_ipv4 accepts, so that check still rejects it
    // and the value stays bounded.
    if (v > 0xffffffffULL * 256) return v;  // clearly too large; keep bounded
  }
  return v;
}

// Decides whether a special host must be read as IPv4. The answer is yes when the last
// dot-separated label, ignoring one trailing dot, is all decimal digits or a valid 0x number. For
// example, "example.123" and "a.0x1f" qualify, but "1.example" does not.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!parts.empty() && parts.back().empty()) {
    // Only an empty host yields a single empty label, and that is not a number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

// Accepts one to four parts. Each part before the last must fit in a byte, and the last part fills
// the remaining bytes. For example, "1.2.3" gives 1<<24 | 2<<16 | 3, and "0x7f.1" gives
// 0x7f000001.
Result<uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return err("invalid IPv4 address");
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return err("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return err("invalid IPv4 address");
  // With n parts the last may span 5-n bytes: a single part allows up to 2^32-1, and four parts
  // allow up to 255.
  uint64_t limit = 1ULL << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return err("invalid IPv4 address");
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

// Fills eight 16-bit pieces from the text inside the brackets. compress records the piece index
// where "::" stood, and the pieces read after it are moved to the end once the scan stops.
Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t i = 0;
  const auto bad = [] { return err("invalid IPv6 address"); };
  if (i < in.size() && in[i] == ':') {
    if (in.size() < 2 || in[1] != ':') return bad();
    i += 2;
    compress = 0;  // leading "::": the compressed run starts at piece 0
  }
  while (i < in.size()) {
    if (piece == 8) return bad();
    // A ':' here means the previous piece's ':' was already consumed, so this is a "::", and only
    // one is allowed.
    if (in[i] == ':') {
      if (compress >= 0) return bad();
      ++i;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    int len = 0;
    // At most four hex digits form one piece. A fifth digit is left in place and fails the ':'
    // check below.
    while (len < 4 && i < in.size() && hexval(in[i]) >= 0) {
      value = value * 16 + hexval(in[i]);
      ++i;
      ++len;
    }
    if (i < in.size() && in[i] == '.') {
      if (len == 0 || piece > 6) return bad();
      i -= len;
      auto v4 = parse_ipv4(in.substr(i));
      // Embedded IPv4 must be four plain decimal parts.
      std::string_view rest = in.substr(i);
      int dots = 0;
      for (char c : rest) {
        if (c == '.')
          ++dots;
        else if (c < '0' || c > '9')
          return bad();
      }
      if (dots != 3 || !v4.ok()) return bad();
      a[piece++] = static_cast<uint16_t>(*v4 >> 16);
      a[piece++] = static_cast<uint16_t>(*v4 & 0xffff);
      i = in.size();
      break;
    }
    if (len == 0) return bad();
    if (i < in.size()) {
      if (in[i] != ':') return bad();
      ++i;
      // A trailing single ':', as in "1::2:", is refused.
      if (i == in.size()) return bad();
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end, back to front. For example, "1::2" reads
  // [1,2,0,...] with compress 1, and swapping a[7] with a[1] gives 1:0:0:0:0:0:0:2.
  if (compress >= 0) {
    int swaps = piece - compress;
    int p = 7;
    while (p != 0 && swaps > 0) {
      std::swap(a[p], a[compress + swaps - 1]);
      --p;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return a;
}

// Finds the first longest run of at least two zero pieces (best_len starts at 1) and writes it as
// "::". Other pieces are written as lowercase hex without leading zeros, so [1,0,0,0,0,0,0,2]
// gives "1::2" and [0,...,0,1] gives "::1".
std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  int best = -1, best_len = 1, cur = -1, cur_len = 0;
  for (int i = 0; i < 8; ++i) {
    if (a[i] == 0) {
      if (cur < 0) cur = i, cur_len = 0;
      ++cur_len;
      if (cur_len > best_len) best = cur, best_len = cur_len;
    } else {
      cur = -1;
    }
  }
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    uint16_t v = a[i];
    std::string h;
    do {
      h.insert(h.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out;
}

std::string ipv4_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Bracketed text is always IPv6. Non-special hosts stay opaque: they are refused on a forbidden
// character and otherwise escaped as written. Special hosts are decoded and lowercased before the
// checks, so an escaped "%2F" is still caught, and a host whose last label is numeric must be a
// valid IPv4 address.
Status parse_host(std::string_view raw, bool special, Url& url) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return err("invalid IPv6 address");
    auto a = parse_ipv6(raw.substr(1, raw.size() - 2));
    if (!a) return std::move(a).take_error();
    url.host_kind = HostKind::kIpv6;
    url.host = serialize_ipv6(*a);
    return ok_status();
  }
  if (!special) {
    // The explicit length keeps the leading NUL inside the view.
    static const std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    for (char c : raw)
      if (forbidden.find(c) != std::string_view::npos) return err("invalid domain character");
    url.host_kind = raw.empty() ? HostKind::kNone : HostKind::kOpaque;
    url.host = encode(raw, "");
    return ok_status();
  }
  std::string domain = percent_decode(raw);
  for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::string_view forbidden("\0\t\n\r #%/:<>?@[\\]^|", 18);
  for (unsigned char c : domain) {
    if (c < 0x20 || c == 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos)
      return err("invalid domain character");
  }
  if (domain.empty()) return err("empty host");
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::move(v4).take_error();
    url.host_kind = HostKind::kIpv4;
    url.ipv4 = *v4;
    url.host = ipv4_text(*v4);
    return ok_status();
  }
  url.host_kind = HostKind::kDomain;
  url.host = domain;
  return ok_status();
}

// Splits on '/' (and on '\\' for special schemes), drops "." and lets ".." remove the last kept
// segment, including their %2e spellings, then escapes each kept segment. A path ending in a dot
// segment gets a trailing slash, and an empty result becomes "/". For example, "/a/b/.." gives
// "/a/" and "/.." gives "/".
std::string normalize_path(std::string_view path, bool special) {
  std::vector<std::string> segs;
  size_t i = 0;
  // Consuming the leading slash keeps it from producing an empty first segment.
  if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) i = 1;
  std::string seg;
  bool trailing = false;
  for (; i <= path.size(); ++i) {
    bool end = i == path.size();
    if (end || path[i] == '/' || (special && path[i] == '\\')) {
      std::string lower = seg;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
        if (!segs.empty()) segs.pop_back();
        trailing = true;
      } else if (lower == "." || lower == "%2e") {
        trailing = true;
      } else {
        segs.push_back(encode(seg, "\"#<>?`{}"));
        trailing = false;
      }
      seg.clear();
    } else {
      seg += path[i];
    }
  }
  std::string out;
  for (auto& s : segs) out += "/" + s;
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (opaque_path) {
    out += path;
  } else {
    if (has_host() || scheme == "file") {
      out += "//";
      if (!username.empty() || !password.empty()) {
        out += username;
        // A password without a username still yields ":pw@".
        if (!password.empty()) out += ":" + password;
        out += "@";
      }
      out += host_kind == HostKind::kIpv6 ? "[" + host + "]" : host;
      if (port) out += ":" + std::to_string(*port);
    } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
      // Without a host, a path that begins "//" would read back as one: "/." keeps it a path.
      out += "/.";
    }
    out += path;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Only absolute URLs are accepted: the text must start with a letter and reach a ':' through
// scheme characters.
Result<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines inside are removed.
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url url;
  size_t i = 0;
  if (in.empty() || !std::isalpha(static_cast<unsigned char>(in[0])))
    return err("relative URL without a base");
  while (i < in.size() && (std::isalnum(static_cast<unsigned char>(in[i])) || in[i] == '+' ||
                           in[i] == '-' || in[i] == '.'))
    ++i;
  if (i >= in.size() || in[i] != ':') return err("relative URL without a base");
  url.scheme = in.substr(0, i);
  for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest(in);
  rest.remove_prefix(i + 1);
  const bool special = is_special(url.scheme);

  // Fragment and query split off first (they never belong to host or path).
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    // Fragment encoding leaves '#' literal, so everything after the first '#' is kept: "x#a#b" has
    // fragment "a#b".
    url.fragment = encode(rest.substr(h + 1), "\"<>`");
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    // The query is split off only after the fragment is gone, so a '?' inside the fragment stays
    // there. Special schemes also escape the single quote.
    url.query = encode(rest.substr(q + 1), special ? "\"#<>'" : "\"#<>");
    rest = rest.substr(0, q);
  }

  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (url.scheme == "file") {
    // file: an optional "//host" (localhost counts as none), then the path.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      std::string_view host = rest.substr(0, end);
      if (!host.empty()) VYR_TRY_STATUS(parse_host(host, true, url));
      // Compared once parsed, so that any spelling of it ("LocalHost", "%6Cocalhost") counts.
      if (url.host_kind == HostKind::kDomain && url.host == "localhost") {
        url.host_kind = HostKind::kNone;
        url.host.clear();
      }
      rest.remove_prefix(end);
    }
    // The path is normalized even without "//", so "file:a" gets path "/a".
    url.path = normalize_path(rest, true);
    return url;
  }

  // Special schemes accept any number of '/' or '\\' before the authority, even none, so
  // "http:example.com" still reaches the host. Other schemes need a leading "//".
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1), has_authority = true;
    if (url.scheme != "file") has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  // Without an authority, a non-special path starting with '/' is hierarchical. Anything else,
  // such as "mailto:a@b", becomes an opaque path kept as written, except that control, DEL and
  // non-ASCII bytes are escaped one at a time.
  if (!has_authority) {
    if (!special && !rest.empty() && rest.front() == '/') {
      url.path = normalize_path(rest, false);
      return url;
    }
    url.opaque_path = true;
    std::string p;
    for (unsigned char c : rest) {
      if (c < 0x20 || c == 0x7f || c > 0x7e) {
        p += encode(std::string_view(reinterpret_cast<const char*>(&c), 1), "");
      } else {
        p += static_cast<char>(c);
      }
    }
    url.path = p;
    return url;
  }

  // The authority runs to the first slash, and the path keeps that slash.
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end])) ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view path = rest.substr(end);

  // The last '@' ends the userinfo, so "a@b@host" gives username "a%40b". The first ':' in the
  // userinfo splits the username from the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), "\"#<>?`{}/:;=@[\\]^|");
    if (colon != std::string_view::npos)
      url.password = encode(userinfo.substr(colon + 1), "\"#<>?`{}/:;=@[\\]^|");
  }

  // The port begins at the last ':' outside IPv6 brackets.
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  size_t close = authority.rfind(']');
  size_t colon = authority.rfind(':');
  // For example, "[::1]:8080" gives port "8080", while "[::1]" has no port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) {
    if (special) return err("empty host");
    if (!url.username.empty() || has_port) return err("empty host");
    // "x://" has a host, an empty one: its "//" stays in the canonical text.
    url.host_kind = HostKind::kOpaque;
  } else {
    VYR_TRY_STATUS(parse_host(host, special, url));
  }
  if (has_port && !port.empty()) {
    uint32_t p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return err("invalid port number");
      p = p * 10 + static_cast<uint32_t>(c - '0');
      if (p > 65535) return err("invalid port number");
    }
    if (default_port(url.scheme) != p) url.port = static_cast<uint16_t>(p);
  }
  if (special || !path.empty()) url.path = normalize_path(path, special);
  return url;
}

}  // namespace vyr::platform
