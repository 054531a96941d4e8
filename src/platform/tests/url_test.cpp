#include "vyr/platform/url.h"

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

struct UrlCase {
  const char* in;
  const char* serialized;  // nullptr: parse error expected (see error)
  const char* error;
  HostKind kind;
  const char* host;
  const char* user;
};

TEST(UrlTest, ParsesAndSerialisesTable) {
  const UrlCase cases[] = {
      {"https://Example.COM/a/../b?x=1#f", "https://example.com/b?x=1#f", nullptr, HostKind::Domain,
       "example.com", ""},
      {"  https://example.com  ", "https://example.com/", nullptr, HostKind::Domain, "example.com",
       ""},
      {"http://localhost:8080/x", "http://localhost:8080/x", nullptr, HostKind::Domain, "localhost",
       ""},
      {"http://example.com:80/", "http://example.com/", nullptr, HostKind::Domain, "example.com",
       ""},
      {"http://127.0.0.2/", "http://127.0.0.2/", nullptr, HostKind::Ipv4, "127.0.0.2", ""},
      {"http://127.1/", "http://127.0.0.1/", nullptr, HostKind::Ipv4, "127.0.0.1", ""},
      {"http://0x7f.1/", "http://127.0.0.1/", nullptr, HostKind::Ipv4, "127.0.0.1", ""},
      {"http://[::1]:3000/p", "http://[::1]:3000/p", nullptr, HostKind::Ipv6, "::1", ""},
      {"http://[2001:db8:0:0:0:0:0:1]/", "http://[2001:db8::1]/", nullptr, HostKind::Ipv6,
       "2001:db8::1", ""},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", nullptr, HostKind::Ipv6,
       "::ffff:7f00:1", ""},
      {"https://user@example.com/", "https://user@example.com/", nullptr, HostKind::Domain,
       "example.com", "user"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/", nullptr, HostKind::Domain,
       "example.com", "user"},
      {"https://example.com/a b", "https://example.com/a%20b", nullptr, HostKind::Domain,
       "example.com", ""},
      {"mailto:someone@example.com", "mailto:someone@example.com", nullptr, HostKind::None, "", ""},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", nullptr, HostKind::None, "", ""},
      {"about:blank", "about:blank", nullptr, HostKind::None, "", ""},
      {"file:///etc/passwd", "file:///etc/passwd", nullptr, HostKind::None, "", ""},
      {"vyr://app/index.html", "vyr://app/index.html", nullptr, HostKind::Opaque, "app", ""},
      {"HTTPS://example.com", "https://example.com/", nullptr, HostKind::Domain, "example.com", ""},
      {"a few plain words", nullptr, "relative URL without a base", HostKind::None, "", ""},
      {"/just/a/path", nullptr, "relative URL without a base", HostKind::None, "", ""},
      {"", nullptr, "relative URL without a base", HostKind::None, "", ""},
      {"http://example.com:99999/", nullptr, "invalid port number", HostKind::None, "", ""},
      {"http://example.com:8x/", nullptr, "invalid port number", HostKind::None, "", ""},
      {"http://user@/", nullptr, "empty host", HostKind::None, "", ""},
      {"http://256.1.1.1/", nullptr, "invalid IPv4 address", HostKind::None, "", ""},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address", HostKind::None, "", ""},
      {"http://exa mple.com/", nullptr, "invalid domain character", HostKind::None, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_url(c.in);
    if (!c.serialized) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->serialize(), c.serialized);
    EXPECT_EQ(u->host_kind, c.kind);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->username, c.user);
  }
}

}  // namespace
}  // namespace vyr::platform
