#include <gtest/gtest.h>

#include "client/session_path.hpp"
#include "common/random.hpp"
#include "test_util.hpp"
#include "transport/webtransport_request.hpp"

namespace vorn::h3 {
namespace {

using namespace vorn::test;
using namespace vorn::client;

constexpr const char* kUid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";

Frame decode_frame(const Bytes& b) {
  BufferChain chain = chain_of(b);
  Cursor c = chain.cursor();
  auto r = Frame::decode(c);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

TEST(H3Request, BuildPath) {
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
  for (const auto& [uri, path] : cases) {
    auto r = build_path(uri, "2.1.0", ApiVersion::V2, kUid);
    ASSERT_TRUE(r.ok()) << uri;
    EXPECT_EQ(*r, path) << uri;
  }
  EXPECT_EQ(*build_path("https://h/x", "2.1.0", ApiVersion::V1, "U"),
            "/x?api-version=v1&version=2.1.0&platform=x86_64-linux&uid=U");
}

TEST(H3Request, BuildPathDefaultsToTheProcessClientId) {
  auto r = build_path("https://h", "2.1.0", ApiVersion::V2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->starts_with("/?api-version=v2&version=2.1.0&platform="));
  EXPECT_TRUE(r->ends_with("&uid=" + client_id()));
  EXPECT_EQ(client_id().size(), 36u);
}

TEST(H3Request, BuildPathRejectsBytesAHeaderCannotHold) {
  for (std::string uri : {std::string("https://h/a\nb"), std::string("https://h/a\x7f"), std::string("https://h/a\0", 12)}) {
    auto r = build_path(uri, "2.1.0", ApiVersion::V2, "U");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "'" + r.error().path + "' can not be encoded as path");
  }
  EXPECT_FALSE(build_path("https://h/", "2.1\r", ApiVersion::V2, "U").ok());
  EXPECT_TRUE(build_path("https://h/a\tb", "2.1.0", ApiVersion::V2, "U").ok());
}

TEST(H3Request, ConnectRequestBytes) {
  const Bytes section = cat({hex("00 00 cf d7 50 01 2e 51 05"), ascii("/room"), hex("27 02"), ascii(":protocol"),
                             hex("0c"), ascii("webtransport"), hex("5f 4b 04"), ascii("null")});
  Bytes out;
  ASSERT_TRUE(encode_connect_request("/room", out).ok());
  EXPECT_EQ(out, cat({hex("01 2d"), section}));

  // A long path takes a multi-byte length prefix and a two-byte frame length.
  const std::string long_path = "/" + std::string(200, 'p');
  out.clear();
  ASSERT_TRUE(encode_connect_request(long_path, out).ok());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), hex("01 40 f2"));
  EXPECT_EQ(Bytes(out.begin() + 10, out.begin() + 13), hex("51 7f 4a"));
  const Frame frame = decode_frame(out);
  const auto* h = frame.get_if<HeadersFrame>();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h->section, connect_request(long_path));
}

Frame response(std::optional<std::string> status, std::vector<std::pair<std::string, std::string>> extra = {}) {
  HeaderSection s;
  s.pseudo.status = std::move(status);
  for (auto& [n, v] : extra) s.headers.append(n, v);
  return HeadersFrame(std::move(s));
}

TEST(H3Request, ResponseCheck) {
  EXPECT_TRUE(check_response(response("200", {{"sec-webtransport-http3-draft", "draft02"}})).ok());
  const struct {
    Frame frame;
    RequestError error;
    const char* text;
  } cases[] = {
      {response("201"), RequestError::rejected("201"), "\"201\""},
      {response("404"), RequestError::rejected("404"), "\"404\""},
      {response("200 "), RequestError::rejected("200 "), "\"200 \""},
      {response(std::nullopt, {{"x", "y"}}), RequestError::rejected("444"), "\"444\""},
      {response("a\"b"), RequestError::rejected("a\"b"), "\"a\\\"b\""},
      {response("501"), RequestError::rejected("501"), "\"501\""},
      {DataFrame{{1}}, RequestError::rejected("444"), "\"444\""},
      {client_settings(), RequestError::rejected("444"), "\"444\""},
  };
  for (const auto& c : cases) {
    auto r = check_response(c.frame);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(H3Request, ResponseFromTheReader) {
  // "200" + draft header as an independent QPACK encoder writes it.
  FrameReaderState reader;
  reader.feed(cat({hex("01 1f"), hex("0000d92f0d4148b782c69b07522b3d895a74a6b65692c1ca9f8592c1ca900b")}));
  EXPECT_TRUE(check_response(reader.poll()).ok());

  FrameReaderState broken;
  broken.feed(hex("01 03 00 00 80"));
  auto r = check_response(broken.poll());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed parsing headers(not supported)");

  FrameReaderState ended;
  ended.feed(hex("01"));
  auto e = check_response(ended.finish());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, RequestError::Kind::Frame);
  EXPECT_EQ(e.error().message(), "not enough data in buffer");
  auto none = check_response(FrameReaderState().finish());
  EXPECT_EQ(none.error().message(), "not enough data in buffer");

  EXPECT_EQ(RequestError::send("stream reset").message(), "stream reset");
}

// ---- serving side ----

PseudoHeaders connect_to(std::string path) {
  PseudoHeaders p;
  p.method = "CONNECT";
  p.scheme = "https";
  p.authority = ".";
  p.protocol = "webtransport";
  p.path = std::move(path);
  return p;
}

TEST(H3Server, ClassifyRequest) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(classify_request(c.pseudo, HeaderMap{}, c.accepted).reply_status(), c.status)
        << c.pseudo.path.value_or("<none>");
  }

  HeaderMap draft;
  draft.append("sec-webtransport-http3-draft02", "1");
  auto accepted = classify_request(connect_to(good), draft, v2);
  ASSERT_EQ(accepted.kind, RequestClass::Kind::Accepted);
  EXPECT_TRUE(accepted.draft02);
  EXPECT_EQ(accepted.params.api_version, RequestedApiVersion::V2);
  EXPECT_EQ(accepted.params.version, (SemVer{2, 1, 0, "", ""}));
  EXPECT_EQ(accepted.params.uid, kUid);
  EXPECT_FALSE(classify_request(connect_to(good), HeaderMap{}, v2).draft02);
}

TEST(H3Server, QueryParameters) {
  auto q = QueryParameters::try_parse(
      connect_to("/p?uid=a%20b+c&platform=x&api-version=v1&api-version=v2&version=1.0.0-rc.1%2Bb7&uid=other#f"));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->api_version, RequestedApiVersion::V1);  // first occurrence counts
  EXPECT_EQ(q->version, (SemVer{1, 0, 0, "rc.1", "b7"}));
  EXPECT_EQ(q->uid, "a b c");

  auto bare = QueryParameters::try_parse(connect_to("/p?&&api-version=vx&uid"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->api_version, RequestedApiVersion::Unknown);
  EXPECT_FALSE(bare->version);
  EXPECT_EQ(bare->uid, "");

  EXPECT_EQ(QueryParameters::try_parse(PseudoHeaders{}).error().kind, QueryError::Kind::MissingPath);
}

TEST(H3Server, SemVer) {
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
  for (const auto& [text, expected] : cases) EXPECT_EQ(SemVer::parse(text), expected) << text;
}

TEST(H3Server, StatusReplies) {
  const std::pair<const char*, Bytes> cases[] = {
      {"200", hex("01 03 00 00 d9")},
      {"421", hex("01 04 00 00 ff 06")},
      {"400", hex("01 04 00 00 ff 04")},
      {"501", cat({hex("01 08 00 00 5f 09 03"), ascii("501")})},
  };
  for (const auto& [status, bytes] : cases) {
    Bytes out;
    ASSERT_TRUE(encode_status_reply(status, out).ok());
    EXPECT_EQ(out, bytes) << status;
  }
  Bytes out;
  ASSERT_TRUE(encode_accept_response(out).ok());
  const Frame accept = decode_frame(out);
  EXPECT_TRUE(check_response(accept).ok());
  EXPECT_EQ(*accept.get_if<HeadersFrame>()->section->headers.get("sec-webtransport-http3-draft"), "draft02");
}

}  // namespace
}  // namespace vorn::h3
