// The room service's session request path: building it, and reading it on the serving side.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "client/session_path.hpp"
#include "common/random.hpp"

namespace vorn::client {
namespace {

using h3::HeaderMap;
using h3::PseudoHeaders;

// 36 characters, the same length as the process client_id().
constexpr const char* kUid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";

TEST(SessionPath, BuildPath) {
  // The expected platform value is x86_64-linux, so these expectations hold on that build target.
  const std::string query = std::string("?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=") + kUid;
  const std::pair<const char*, std::string> cases[] = {
      {"https://media.example:4433", "/" + query},
      {"https://media.example:4433/", "/" + query},
      {"https://media.example/room", "/room" + query},
      {"https://media.example/a?b=c", "/a" + query},
      {"https://media.example/a/b#frag", "/a/b" + query},
      {"https://media.example?x=1", "/" + query},
      {"https://user@[::1]:4433/r", "/r" + query},
      {"/direct", "/direct" + query},
  };
  // The URI's path is kept ("/" when empty), its query, fragment, userinfo, host and port are
  // dropped, and the four parameters are appended in fixed order.
  for (const auto& [uri, path] : cases) {
    auto r = build_path(uri, "2.1.0", ApiVersion::V2, kUid);
    ASSERT_TRUE(r.ok()) << uri;
    EXPECT_EQ(*r, path) << uri;
  }
  // ApiVersion::V1 is written as api-version=v1.
  EXPECT_EQ(*build_path("https://h/x", "2.1.0", ApiVersion::V1, "U"),
            "/x?api-version=v1&version=2.1.0&platform=x86_64-linux&uid=U");
}

TEST(SessionPath, BuildPathDefaultsToTheProcessClientId) {
  auto r = build_path("https://h", "2.1.0", ApiVersion::V2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->starts_with("/?api-version=v2&version=2.1.0&platform="));
  // Without a uid argument, the process client_id() is appended.
  EXPECT_TRUE(r->ends_with("&uid=" + client_id()));
  EXPECT_EQ(client_id().size(), 36u);
}

TEST(SessionPath, BuildPathRejectsBytesAHeaderCannotHold) {
  // A newline, DEL or NUL in the path is rejected; the NUL case needs the length-12 constructor
  // because a plain literal would end at the NUL.
  for (std::string uri : {std::string("https://h/a\nb"), std::string("https://h/a\x7f"), std::string("https://h/a\0", 12)}) {
    auto r = build_path(uri, "2.1.0", ApiVersion::V2, "U");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "'" + r.error().path + "' can not be encoded as path");
  }
  // Control bytes are rejected in the version too, while a tab in the path is allowed.
  EXPECT_FALSE(build_path("https://h/", "2.1\r", ApiVersion::V2, "U").ok());
  EXPECT_TRUE(build_path("https://h/a\tb", "2.1.0", ApiVersion::V2, "U").ok());
}

// A WebTransport CONNECT request; tests change only the path or unset single fields.
PseudoHeaders connect_to(std::string path) {
  PseudoHeaders p;
  p.method = "CONNECT";
  p.scheme = "https";
  p.authority = ".";
  p.protocol = "webtransport";
  p.path = std::move(path);
  return p;
}

TEST(SessionPath, ClassifyRequest) {
  const std::string good = *build_path("https://h/room", "2.1.0", ApiVersion::V2, kUid);
  PseudoHeaders get = connect_to("/");
  get.method = "GET";
  get.protocol.reset();
  PseudoHeaders no_protocol = connect_to(good);
  no_protocol.protocol.reset();
  PseudoHeaders http = connect_to(good);
  http.scheme = "http";
  PseudoHeaders no_path = connect_to("");
  no_path.path.reset();

  const ApiVersion none[] = {ApiVersion::V1};
  const ApiVersion v2[] = {ApiVersion::V2};
  const struct {
    PseudoHeaders pseudo;
    std::span<const ApiVersion> accepted;
    const char* status;
  } cases[] = {
      {get, v2, "421"},
      {no_protocol, v2, "421"},
      {http, v2, "421"},
      {no_path, v2, "421"},
      {connect_to(good), {}, "501"},  // the client accepts no version
      {connect_to(good), none, "501"},
      {connect_to(good), v2, "200"},
      {connect_to("/room"), v2, "501"},  // no api-version
      {connect_to("/room?api-version=v3"), v2, "501"},
      {connect_to("/room?api-version=v2&version=2.1"), v2, "400"},
      {connect_to("/room?api-version=v2&version=x"), {}, "400"},
      {connect_to("/r\x80?api-version=v2"), v2, "400"},
      {connect_to("/r\x01?api-version=v2"), v2, "400"},
      {connect_to(""), v2, "400"},
      {connect_to("/r\t?api-version=v2"), v2, "200"},
  };
  // 421 for a wrong method, protocol, scheme or missing path; 501 when no api-version is given or
  // none accepted matches; 400 for a malformed version, bad path bytes or an empty path. A
  // malformed version gives 400 even when no version is accepted, so it is checked before the
  // version match.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_request(c.pseudo, HeaderMap{}, c.accepted).reply_status(), c.status)
        << c.pseudo.path.value_or("<none>");
  }

  HeaderMap draft;
  draft.append("sec-webtransport-http3-draft02", "1");
  // The draft02 header sets the draft02 flag of the accepted request; without it the flag stays
  // false.
  auto accepted = classify_request(connect_to(good), draft, v2);
  ASSERT_EQ(accepted.kind, RequestClass::Kind::Accepted);
  EXPECT_TRUE(accepted.draft02);
  EXPECT_EQ(accepted.params.api_version, RequestedApiVersion::V2);
  EXPECT_EQ(accepted.params.version, (SemVer{2, 1, 0, "", ""}));
  EXPECT_EQ(accepted.params.uid, kUid);
  EXPECT_FALSE(classify_request(connect_to(good), HeaderMap{}, v2).draft02);
}

TEST(SessionPath, QueryParameters) {
  auto q = QueryParameters::try_parse(
      connect_to("/p?uid=a%20b+c&platform=x&api-version=v1&api-version=v2&version=1.0.0-rc.1%2Bb7&uid=other#f"));
  ASSERT_TRUE(q.ok());
  // Both api-version and uid take their first occurrence; %20 and + decode to a space, %2B to a
  // plus, and the fragment is dropped.
  EXPECT_EQ(q->api_version, RequestedApiVersion::V1);  // first occurrence counts
  EXPECT_EQ(q->version, (SemVer{1, 0, 0, "rc.1", "b7"}));
  EXPECT_EQ(q->uid, "a b c");

  // Empty pairs are skipped, an unknown api-version becomes Unknown, a uid without '=' yields an
  // empty uid, and a missing version stays empty.
  auto bare = QueryParameters::try_parse(connect_to("/p?&&api-version=vx&uid"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->api_version, RequestedApiVersion::Unknown);
  EXPECT_FALSE(bare->version);
  EXPECT_EQ(bare->uid, "");

  // Pseudo headers without a path give the MissingPath error.
  EXPECT_EQ(QueryParameters::try_parse(PseudoHeaders{}).error().kind, QueryError::Kind::MissingPath);
}

TEST(SessionPath, SemVer) {
  const std::pair<const char*, std::optional<SemVer>> cases[] = {
      {"2.1.0", SemVer{2, 1, 0, "", ""}},
      {"0.0.0", SemVer{0, 0, 0, "", ""}},
      {"10.20.30-alpha.1-x+001.sha", SemVer{10, 20, 30, "alpha.1-x", "001.sha"}},
      {"1.2.3+b", SemVer{1, 2, 3, "", "b"}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  // Parsing is strict: exactly three numeric parts, no leading zeros in numeric parts or numeric
  // pre-release identifiers, no empty pre-release, build or identifier, and numbers that overflow
  // are rejected.
  for (const auto& [text, expected] : cases) EXPECT_EQ(SemVer::parse(text), expected) << text;
}

}  // namespace
}  // namespace vorn::client
