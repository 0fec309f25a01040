#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/url.hpp"
#include "fuzz_util.hpp"

namespace {

using namespace vorn;

TEST(Url, ParsesComponents) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    HostKind kind;
    std::optional<std::uint16_t> port;
    const char* path;
    std::optional<std::string> query;
    const char* authority;
    const char* request_target;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", HostKind::Domain, {}, "", {}, "example.com", "/"},
      {"HTTPS://Sfu-1.EU.Example.COM:8443/a/b?x=1&y=%2F", "https", "sfu-1.eu.example.com",
       HostKind::Domain, 8443, "/a/b", "x=1&y=%2F", "sfu-1.eu.example.com:8443", "/a/b?x=1&y=%2F"},
      {"https://[2001:DB8::1]:443/", "https", "2001:db8::1", HostKind::Ipv6, 443, "/", {},
       "[2001:db8::1]:443", "/"},
      {"https://[::ffff:192.0.2.1]", "https", "::ffff:192.0.2.1", HostKind::Ipv6, {}, "", {},
       "[::ffff:192.0.2.1]", "/"},
      {"https://[1:2:3:4:5:6:7:8]", "https", "1:2:3:4:5:6:7:8", HostKind::Ipv6, {}, "", {},
       "[1:2:3:4:5:6:7:8]", "/"},
      {"https://[::]", "https", "::", HostKind::Ipv6, {}, "", {}, "[::]", "/"},
      {"wss://192.168.0.1:0", "wss", "192.168.0.1", HostKind::Ipv4, 0, "", {}, "192.168.0.1:0", "/"},
      {"http://h:65535?", "http", "h", HostKind::Domain, 65535, "", "", "h:65535", "/?"},
      {"https://example.com./", "https", "example.com.", HostKind::Domain, {}, "/", {},
       "example.com.", "/"},
      {"git+ssh://under_score.test/p:@!$&'()*+,;=~", "git+ssh", "under_score.test",
       HostKind::Domain, {}, "/p:@!$&'()*+,;=~", {}, "under_score.test", "/p:@!$&'()*+,;=~"},
  };
  for (const Case& c : cases) {
    auto r = parse_url(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    const Url& u = *r;
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.host_kind, c.kind) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    EXPECT_EQ(u.query, c.query) << c.text;
    EXPECT_FALSE(u.userinfo) << c.text;
    EXPECT_EQ(u.authority(), c.authority) << c.text;
    EXPECT_EQ(u.request_target(), c.request_target) << c.text;
  }
}

TEST(Url, DefaultPortFollowsScheme) {
  EXPECT_EQ(parse_url("https://h")->port_or_default(), 443);
  EXPECT_EQ(parse_url("http://h")->port_or_default(), 80);
  EXPECT_EQ(parse_url("https://h:1")->port_or_default(), 1);
  EXPECT_EQ(parse_url("foo://h")->port_or_default(), std::nullopt);
}

TEST(Url, RejectsMalformedInput) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "relative URL without a scheme"},
      {"example.com", "relative URL without a scheme"},
      {"/path", "relative URL without a scheme"},
      {"example.com:443", "URL has no authority"},
      {"https:/x", "URL has no authority"},
      {"1https://x", "invalid scheme"},
      {"ht tp://x", "invalid scheme"},
      {"://x", "invalid scheme"},
      {"https://", "empty host"},
      {"https://:443", "empty host"},
      {"https:///path", "empty host"},
      {"https://user:pw@example.com", "credentials are not allowed in the URL"},
      {"https://@example.com", "credentials are not allowed in the URL"},
      {"https://exa mple.com", "invalid character at offset 11"},
      {"https://exa%41mple.com", "invalid character at offset 11"},
      {"https://ex\xc3\xa4mple.com", "invalid character at offset 10"},
      {"https://example.com:", "invalid port number"},
      {"https://example.com:65536", "invalid port number"},
      {"https://example.com:99999999999999999999999", "invalid port number"},
      {"https://example.com:8a", "invalid port number"},
      {"https://example.com:-1", "invalid port number"},
      {"https://example.com:1:2", "invalid port number"},
      {"https://a..b", "invalid domain name"},
      {"https://.", "invalid domain name"},
      {"https://.a", "invalid domain name"},
      {"https://" + std::string(64, 'a') + ".com", "invalid domain name"},
      {"https://" + std::string(254, 'a'), "invalid domain name"},
      {"https://256.1.1.1", "invalid IPv4 address"},
      {"https://1.2.3", "invalid IPv4 address"},
      {"https://1.2.3.4.5", "invalid IPv4 address"},
      {"https://01.2.3.4", "invalid IPv4 address"},
      {"https://example.123", "invalid IPv4 address"},
      {"https://[::1", "invalid IPv6 address"},
      {"https://[]", "invalid IPv6 address"},
      {"https://[:]", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7]", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8::]", "invalid IPv6 address"},
      {"https://[1::2::3]", "invalid IPv6 address"},
      {"https://[1:::2]", "invalid IPv6 address"},
      {"https://[12345::]", "invalid IPv6 address"},
      {"https://[::g]", "invalid IPv6 address"},
      {"https://[::1.2.3.4:5]", "invalid IPv6 address"},
      {"https://[1.2.3.4::]", "invalid IPv6 address"},
      {"https://[fe80::1%25eth0]", "invalid IPv6 address"},
      {"https://[::1]x", "invalid character at offset 13"},
      {"https://[::1]:", "invalid port number"},
      {"https://h/a b", "invalid character at offset 11"},
      {"https://h/#frag", "invalid character at offset 10"},
      {"https://h#frag", "invalid character at offset 9"},
      {"https://h/?q=a\"b", "invalid character at offset 14"},
      {"https://h/%zz", "invalid percent-encoding at offset 10"},
      {"https://h/%2", "invalid percent-encoding at offset 10"},
      {"https://h?%", "invalid percent-encoding at offset 10"},
  };
  for (const Case& c : cases) {
    auto r = parse_url(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Url, KeepsCredentialsOnlyWhenAllowed) {
  const char* text = "https://user:p%40ss@example.com:8443/x";
  auto r = parse_url(text, {.allow_credentials = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->userinfo, "user:p%40ss");
  EXPECT_EQ(r->host, "example.com");
  EXPECT_EQ(r->to_string(), text);

  auto bad = parse_url("https://us er@example.com", {.allow_credentials = true});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid character at offset 10");
}

// Mutations of valid URLs and random strings: every input yields a value or an
// error, and an accepted URL prints to text that parses back to the same URL.
TEST(UrlFuzz, AcceptedUrlsRoundTrip) {
  const std::string seeds[] = {
      "https://example.com:8443/a/b?x=1",
      "https://[2001:db8::1]:443/",
      "http://192.0.2.1/p%20q",
      "wss://user:pw@host.test/",
  };
  const std::string noise = "ab:/?#[]@%.-_~019:AZ \x7f\x80\xff";
  test::fuzz_rounds(99, [&](std::mt19937& rng) {
    for (int i = 0; i < 50000; ++i) {
      std::string text = test::mutate_text(seeds[rng() % std::size(seeds)], rng, noise);
      if (rng() % 8 == 0) {
        text.resize(rng() % 24);
        for (char& c : text) c = noise[rng() % noise.size()];
      }
      const UrlOptions options{.allow_credentials = (i % 2) == 0};
      auto r = parse_url(text, options);
      if (!r.ok()) continue;
      auto again = parse_url(r->to_string(), options);
      ASSERT_TRUE(again.ok()) << text;
      EXPECT_EQ(*again, *r) << text;
    }
  });
}

}  // namespace
