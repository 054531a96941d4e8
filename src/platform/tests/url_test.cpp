/*
 * Checks parse_url against one table in which each row gives an input and either its expected
 * serialised form, host kind, host and username, or the exact error text that parsing must fail
 * with. The rows cover canonical forms: lowercased scheme and host, removed dot segments, dropped
 * default ports, trimmed blanks, IPv4 shorthand and hex parts, and compressed IPv6. They also
 * cover schemes without a host, localhost in file URLs however it is spelt, custom schemes with
 * opaque hosts, and a set of invalid inputs.
 */
#include "vyr/platform/url.h"
#include "vyr/test/ok.h"

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

struct UrlCase {
  const char* in;
  const char* serialized;  // nullptr: parse error expected (see error)
  // The exact error text expected when serialized is nullptr, and unused otherwise. On error rows
  // kind, host and user are not compared.
  const char* error;
  HostKind kind;
  const char* host;
  // The username alone: a password in the input shows only in the serialised form.
  const char* user;
};

TEST(UrlTest, ParsesAndSerialisesTable) {
  const UrlCase cases[] = {
      {"https://Example.COM/a/../b?x=1#f", "https://example.com/b?x=1#f", nullptr,
       HostKind::kDomain, "example.com", ""},
      {"  https://example.com  ", "https://example.com/", nullptr, HostKind::kDomain, "example.com",
       ""},
      {"http://localhost:8080/x", "http://localhost:8080/x", nullptr, HostKind::kDomain,
       "localhost", ""},
      {"http://example.com:80/", "http://example.com/", nullptr, HostKind::kDomain, "example.com",
       ""},
      {"http://127.0.0.2/", "http://127.0.0.2/", nullptr, HostKind::kIpv4, "127.0.0.2", ""},
      {"http://127.1/", "http://127.0.0.1/", nullptr, HostKind::kIpv4, "127.0.0.1", ""},
      {"http://0x7f.1/", "http://127.0.0.1/", nullptr, HostKind::kIpv4, "127.0.0.1", ""},
      {"http://[::1]:3000/p", "http://[::1]:3000/p", nullptr, HostKind::kIpv6, "::1", ""},
      {"http://[2001:db8:0:0:0:0:0:1]/", "http://[2001:db8::1]/", nullptr, HostKind::kIpv6,
       "2001:db8::1", ""},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", nullptr, HostKind::kIpv6,
       "::ffff:7f00:1", ""},
      {"https://user@example.com/", "https://user@example.com/", nullptr, HostKind::kDomain,
       "example.com", "user"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/", nullptr, HostKind::kDomain,
       "example.com", "user"},
      {"https://example.com/a b", "https://example.com/a%20b", nullptr, HostKind::kDomain,
       "example.com", ""},
      {"mailto:someone@example.com", "mailto:someone@example.com", nullptr, HostKind::kNone, "",
       ""},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", nullptr, HostKind::kNone, "", ""},
      {"about:blank", "about:blank", nullptr, HostKind::kNone, "", ""},
      {"file:///etc/passwd", "file:///etc/passwd", nullptr, HostKind::kNone, "", ""},
      // localhost is no host in a file URL, however it is spelt.
      {"file://localhost/%.y", "file:///%.y", nullptr, HostKind::kNone, "", ""},
      {"file://loCalhost/%.y", "file:///%.y", nullptr, HostKind::kNone, "", ""},
      {"file://%4Cocalhost/a", "file:///a", nullptr, HostKind::kNone, "", ""},
      {"file://server/share", "file://server/share", nullptr, HostKind::kDomain, "server", ""},
      {"vyr://app/index.html", "vyr://app/index.html", nullptr, HostKind::kOpaque, "app", ""},
      // An empty host is still a host, and a host-less path beginning "//" stays a path: both
      // keep their canonical text a fixed point.
      {"x://?q", "x://?q", nullptr, HostKind::kOpaque, "", ""},
      {"x:/.//p", "x:/.//p", nullptr, HostKind::kNone, "", ""},
      {"x:/a/..//p", "x:/.//p", nullptr, HostKind::kNone, "", ""},
      {"HTTPS://example.com", "https://example.com/", nullptr, HostKind::kDomain, "example.com",
       ""},
      {"a few plain words", nullptr, "relative URL without a base", HostKind::kNone, "", ""},
      {"/just/a/path", nullptr, "relative URL without a base", HostKind::kNone, "", ""},
      {"", nullptr, "relative URL without a base", HostKind::kNone, "", ""},
      {"http://example.com:99999/", nullptr, "invalid port number", HostKind::kNone, "", ""},
      {"http://example.com:8x/", nullptr, "invalid port number", HostKind::kNone, "", ""},
      {"http://user@/", nullptr, "empty host", HostKind::kNone, "", ""},
      {"http://256.1.1.1/", nullptr, "invalid IPv4 address", HostKind::kNone, "", ""},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address", HostKind::kNone, "", ""},
      {"http://exa mple.com/", nullptr, "invalid domain character", HostKind::kNone, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_url(c.in);
    if (!c.serialized) {
      // A failed ASSERT ends the whole test, so the rows after a failing one are not checked.
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error(), c.error);
      continue;
    }
    ASSERT_OK(u);
    EXPECT_EQ(u->serialize(), c.serialized);
    EXPECT_EQ(u->host_kind, c.kind);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->username, c.user);
  }
}

}  // namespace
}  // namespace vyr::platform
