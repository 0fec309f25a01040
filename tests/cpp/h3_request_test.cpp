/*
 * Pins the exact bytes the WebTransport request helpers write and how responses are judged. The
 * encode_connect_request output is compared against a hand-assembled HEADERS frame and then
 * decoded back. check_response is fed frames built in memory, frames produced by FrameReaderState,
 * and the reader's end-of-input result. The server-side encoders are checked byte for byte, and
 * their accept response must pass the client's own check.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "transport/webtransport_request.hpp"

namespace vorn::h3 {
namespace {

using namespace vorn::test;

// Decodes only the first frame of b, ignoring any trailing bytes, and records a failure with the
// decoder's message if it does not decode.
Frame decode_frame(const Bytes& b) {
  BufferChain chain = chain_of(b);
  Cursor c = chain.cursor();
  auto r = Frame::decode(c);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

TEST(H3Request, ConnectRequestBytes) {
  // The expected section is built from fixed encoded bytes and literal strings. The full frame is
  // those two type and length bytes followed by this section.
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
  // Past the fixed bytes, decoding the long frame must give back exactly what connect_request
  // builds for the same path. This keeps the encoder and the section builder in agreement.
  const Frame frame = decode_frame(out);
  const auto* h = frame.get_if<HeadersFrame>();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h->section, connect_request(long_path));
}

// Builds a HEADERS frame with only a status pseudo-header (or none) plus optional extra headers.
Frame response(std::optional<std::string> status, std::vector<std::pair<std::string, std::string>> extra = {}) {
  HeaderSection s;
  s.pseudo.status = std::move(status);
  for (auto& [n, v] : extra) s.headers.append(n, v);
  return HeadersFrame(std::move(s));
}

// Only status "200" passes. Any other status, including one with trailing space, is rejected with
// its text verbatim. A missing status or a frame that is not HEADERS is rejected as "444". The
// message quotes the status and escapes inner quotes, as the a"b case shows.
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
  // The whole frame arrives in one feed, so a single poll yields it.
  reader.feed(cat({hex("01 1f"), hex("0000d92f0d4148b782c69b07522b3d895a74a6b65692c1ca9f8592c1ca900b")}));
  EXPECT_TRUE(check_response(reader.poll()).ok());

  FrameReaderState broken;
  // A frame whose field section check_response cannot parse; the header failure appears in its
  // message.
  broken.feed(hex("01 03 00 00 80"));
  auto r = check_response(broken.poll());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed parsing headers(not supported)");

  FrameReaderState ended;
  ended.feed(hex("01"));
  // Calling finish() after a partial frame yields an incomplete-frame error, which check_response
  // passes through as a Frame-kind error. A reader that got nothing reports the same message.
  auto e = check_response(ended.finish());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, RequestError::Kind::Frame);
  EXPECT_EQ(e.error().message(), "not enough data in buffer");
  auto none = check_response(FrameReaderState().finish());
  EXPECT_EQ(none.error().message(), "not enough data in buffer");

  EXPECT_EQ(RequestError::send("stream reset").message(), "stream reset");
}

// ---- serving side ----

TEST(H3Server, StatusReplies) {
  // Each status reply has fixed bytes; "501" alone is written with its value as a literal string.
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
  // The accept response must survive a decode round trip and satisfy check_response, including the
  // draft header.
  ASSERT_TRUE(encode_accept_response(out).ok());
  const Frame accept = decode_frame(out);
  EXPECT_TRUE(check_response(accept).ok());
  EXPECT_EQ(*accept.get_if<HeadersFrame>()->section->headers.get("sec-webtransport-http3-draft"), "draft02");
}

}  // namespace
}  // namespace vorn::h3
