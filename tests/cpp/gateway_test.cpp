// The gateway exchange: reading replies, the error texts, and whole exchanges
// against the reference server's gateway and a scripted HTTPS peer.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "auth/token.hpp"
#include "client/connect_manager.hpp"
#include "client/gateway.hpp"
#include "client/room.hpp"
#include "common/url.hpp"
#include "peers/peer_process.hpp"
#include "test_util.hpp"
#include "transport/qpack.hpp"

namespace vorn::client {

void PrintTo(const GatewayError& e, std::ostream* os) {
  *os << "GatewayError #" << e.error.index() << " " << e.message();
}

namespace {

using h3::is_valid_header_value;
using nlohmann::json;
using Outcome = Result<std::string, GatewayError>;


TEST(GatewayReplyTest, ParseResponse) {
  const GatewayError invalid{GatewayError::InvalidResponse{}};
  const auto rejected = [](std::string m) { return GatewayError{GatewayError::Rejected{std::move(m)}}; };
  struct Case {
    const char* reply;
    std::optional<std::string> token;
    std::optional<GatewayError> error;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"token":"T1"}})", "T1", {}},
      {R"({"result":{"token":"","other":1},"id":"x","extra":[1]})", "", {}},
      // "error" wins over "result", and decides alone.
      {R"({"error":{"code":1,"message":"no"},"result":{"token":"T"}})", {}, rejected("no")},
      {R"({"error":{"code":-32001},"result":{"token":"T"}})", {}, invalid},
      {R"({"error":null,"result":{"token":"T"}})", {}, invalid},
      {R"({"error":"down"})", {}, invalid},
      {R"({"error":{"message":5}})", {}, invalid},
      {R"({"error":{"message":""}})", {}, rejected("")},
      {R"({"error":{"Message":"x"}})", {}, invalid},
      {R"({"result":{"token":7}})", {}, invalid},
      {R"({"result":{"token":null}})", {}, invalid},
      {R"({"result":{"Token":"T"}})", {}, invalid},
      {R"({"result":"T"})", {}, invalid},
      {R"({"Result":{"token":"T"}})", {}, invalid},
      {R"({})", {}, invalid},
      {R"([{"result":{"token":"T"}}])", {}, invalid},
      {R"("T")", {}, invalid},
      {R"(null)", {}, invalid},
      {R"(42)", {}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto r = parse_response(json::parse(c.reply));
    if (c.token) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.token);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(GatewayReplyTest, ErrorTextsAndSources) {
  const http::HttpError request{http::HttpError::Kind::Request, "Could not connect to server"};
  const http::HttpError build{http::HttpError::Kind::Build, "no client"};
  const struct {
    GatewayError error;
    std::string text;
    std::optional<std::string> source;
  } cases[] = {
      {{GatewayError::InvalidAuthorizationValue{}}, "authorization contains invalid characters", {}},
      {{GatewayError::Connection{request}}, "Could not connect to server", "Could not connect to server"},
      {{GatewayError::Client{build}}, "no client", "no client"},
      {{GatewayError::Json{JsonError{"syntax error"}}}, "gateway returned invalid json; syntax error", "syntax error"},
      {{GatewayError::InvalidResponse{}}, "response is not valid", {}},
      {{GatewayError::Rejected{"token has expired"}}, "token has expired", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.source(), c.source) << c.text;
  }

  // A body that is not JSON.
  const auto html = read_reply("<html><body>502 Bad Gateway</body></html>");
  ASSERT_FALSE(html.ok());
  ASSERT_TRUE(std::holds_alternative<GatewayError::Json>(html.error().error));
  EXPECT_TRUE(html.error().message().starts_with("gateway returned invalid json; ")) << html.error().message();
  EXPECT_GT(html.error().message().size(), std::string("gateway returned invalid json; ").size());

  // A broken reply around a token: the error says where, never what was read.
  const std::string token = "eyJhbGciOiJFZERTQSJ9.eyJ1aWQiOiJhIn0.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
  for (const std::string& body : {
           R"({"jsonrpc":"2.0","id":1,"result":{"token":")" + token,
           R"({"jsonrpc":"2.0","id":1,"result":{"token":")" + token + "\n\"}}",
           R"({"jsonrpc":"2.0","id":1,"result":{"token":")" + token + R"(\q"}})",
           R"({"jsonrpc":"2.0","id":1,"result":{"token":)" + token + "}}",
           R"({"jsonrpc":"2.0","id":1,"result":{")" + token + R"(\q":1}})",
       }) {
    const auto broken = read_reply(body);
    ASSERT_FALSE(broken.ok()) << body;
    const std::string text = broken.error().message();
    EXPECT_TRUE(text.starts_with("gateway returned invalid json; parse error at line ")) << text;
    EXPECT_EQ(text.find("c2lnbmF0dXJl"), std::string::npos) << text;
  }
}

TEST(GatewayReplyTest, HeaderValues) {
  EXPECT_EQ(kGatewayRequestBody.size(), 72u);
  const std::pair<std::string, bool> cases[] = {
      {"Bearer abc.DEF-_~+/=", true}, {"Bearer a\tb", true},  {"Bearer \x80\xff", true},
      {"Bearer a\nb", false},         {"Bearer a\rb", false}, {std::string("Bearer a\0b", 10), false},
      {"Bearer \x1f", false},         {"Bearer \x7f", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_valid_header_value(value), ok) << testing::PrintToString(value);
}

// ---------------------------------------------------------------------------
// Whole exchanges

const test::ScriptInfo& gateway_peer() {
  static test::ScriptPeer peer("gateway_peer.py", {});
  return peer.info();
}

class GatewayExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& info = gateway_peer();
    if (!info.skip_reason.empty()) VORN_SKIP_WITHOUT(info.skip_reason);
    ready_ = &info.ready;
    trust_.emplace(info.ready.at("ca").get<std::string>());
    auto built = http::HttpClient::build(gateway_http_client_options(), std::string(kGatewayUserAgent));
    ASSERT_TRUE(built.ok()) << built.error().message();
    client_ = *built;
  }

  Url url(const char* server, const std::string& path = "") const {
    auto u = parse_url("https://localhost:" + std::to_string(ready_->at(server).get<int>()) + path);
    EXPECT_TRUE(u.ok());
    return *u;
  }
  std::string token(const char* name) const { return ready_->at("tokens").at(name).get<std::string>(); }

  Outcome exchange(const Url& to, std::string token_text) {
    Gateway gateway(client_);
    return test::run_coro([&](auto) { return gateway.request_token(to, token_text); });
  }

  const json* ready_ = nullptr;
  std::optional<test::TrustOnly> trust_;
  std::shared_ptr<const http::HttpClient> client_;
};

TEST_F(GatewayExchangeTest, ReferenceGateway) {
  auto sink = std::make_shared<test::LogCapture>();
  const auto old = log::threshold();
  log::set_sink(sink, log::Level::Debug);
  const auto fresh = exchange(url("gateway"), token("valid"));
  log::set_sink(nullptr, old);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_NE(*fresh, token("valid"));
  EXPECT_EQ(std::count(fresh->begin(), fresh->end(), '.'), 2) << *fresh;
  std::vector<std::string> lines;
  for (const auto& [level, line] : sink->take()) lines.push_back(line);
  const std::vector<std::string> expected = {
      "connecting to gateway for authorization",
      "requesting token from gateway at " + url("gateway").to_string(),
      // The new token is a credential: logged without its signature.
      "received token from gateway; " + fresh->substr(0, fresh->rfind('.') + 1) + "<redacted>",
  };
  EXPECT_EQ(lines, expected);

  // The gateway's refusal comes back as its own text (the HTTP status is 401).
  const auto expired = exchange(url("gateway"), token("expired"));
  ASSERT_FALSE(expired.ok()) << *expired;
  const auto* rejected = std::get_if<GatewayError::Rejected>(&expired.error().error);
  ASSERT_NE(rejected, nullptr) << expired.error().message();
  EXPECT_TRUE(rejected->message.starts_with("token has expired")) << rejected->message;
  EXPECT_EQ(expired.error().message(), rejected->message);
}

TEST_F(GatewayExchangeTest, ScriptedReplies) {
  // The request as the peer saw it: headers in order, the fixed body, the token unchanged.
  const auto echoed = exchange(url("scripted", "/echo"), "tok\ten");
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  const std::string raw = *echoed;
  EXPECT_TRUE(raw.starts_with("POST /echo HTTP/1.1\r\n")) << raw;
  const auto at = [&](const std::string& s) { return raw.find(s); };
  ASSERT_NE(at("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
  ASSERT_NE(at("\r\nAuthorization: Bearer tok\ten\r\n"), std::string::npos) << raw;
  EXPECT_LT(at("Content-Type:"), at("Authorization:"));
  EXPECT_NE(at("\r\nUser-Agent: velk-client-lib/2.1.0\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + std::string(kGatewayRequestBody))) << raw;

  const auto html = exchange(url("scripted", "/html"), "t");
  ASSERT_FALSE(html.ok()) << *html;
  EXPECT_TRUE(std::holds_alternative<GatewayError::Json>(html.error().error)) << html.error().message();
  EXPECT_TRUE(html.error().message().starts_with("gateway returned invalid json; "));

  // A token with a line feed is refused; nothing is sent.
  const auto refused = exchange(url("scripted", "/hang"), "tok\nX-Injected: 1");
  ASSERT_FALSE(refused.ok()) << *refused;
  EXPECT_EQ(refused.error(), GatewayError{GatewayError::InvalidAuthorizationValue{}});

  // A client that cannot be made.
  Gateway broken([]() -> Result<std::shared_ptr<const http::HttpClient>, http::HttpError> {
    return err(http::HttpError{http::HttpError::Kind::Build, "no client"});
  });
  const auto unbuilt = test::run_coro([&](auto) { return broken.request_token(url("scripted", "/echo"), "t"); });
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_EQ(unbuilt.error(), (GatewayError{GatewayError::Client{{http::HttpError::Kind::Build, "no client"}}}));

  // No client at all (and a gateway that is gone while its exchange runs).
  const auto missing = test::run_coro([&](auto) {
    return Gateway(std::shared_ptr<const http::HttpClient>()).request_token(url("scripted", "/echo"), "t");
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(std::holds_alternative<GatewayError::Client>(missing.error().error)) << missing.error().message();

  // Nothing listens: Connection, with the client's text.
  const auto unreachable = exchange(*parse_url("https://127.0.0.1:1/"), "t");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(std::holds_alternative<GatewayError::Connection>(unreachable.error().error))
      << unreachable.error().message();
}

TEST_F(GatewayExchangeTest, LazyClientIsBuiltOnceWithTheGatewayUserAgent) {
  const auto provider = lazy_gateway_http_client();
  const auto first = provider();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->user_agent(), kGatewayUserAgent);
  EXPECT_FALSE((*first)->proxy().has_value());
  EXPECT_EQ((*first)->verify_mode(), tls::VerifyMode::Full);
  EXPECT_EQ(*provider(), *first);

  Gateway gateway(provider);
  const auto fresh = test::run_coro([&](auto) { return gateway.request_token(url("gateway"), token("valid")); });
  EXPECT_TRUE(fresh.ok()) << fresh.error().message();
}

// One connect-manager run per gateway answer: the failure it ends with, whether
// that counts as a hard failure, and the token the room keeps for its next run.
// The room has no pool, so a token that leads on to a media server ends in "closed".
TEST_F(GatewayExchangeTest, ConnectManagerRunFollowsTheGatewaysAnswer) {
  enum class Kept { Sent, Answer };
  struct Case {
    const char* name;
    Url gateway;
    std::string token;
    std::string message;  // the failure's text, or how it starts when it ends in "..."
    std::uint64_t failures;
    Kept kept;
  };
  const std::string valid = token("valid");
  const std::vector<Case> cases = {
      {"new token", url("gateway"), valid, "closed", 1, Kept::Answer},
      {"refused", url("gateway"), token("expired"), "token has expired...", 1, Kept::Sent},
      {"not a token", url("scripted", "/echo"), valid, "gateway returned invalid token", 1, Kept::Sent},
      {"same token", url("scripted", "/same"), valid, "received similar token", 0, Kept::Sent},
      {"not json", url("scripted", "/html"), valid, "gateway returned invalid json; ...", 1, Kept::Sent},
      {"nothing listens", *parse_url("https://127.0.0.1:1/"), valid, "Failed to connect to 127.0.0.1 port 1 ...", 0,
       Kept::Sent},
  };
  const HttpClientProvider provider =
      [client = client_]() -> Result<std::shared_ptr<const http::HttpClient>, http::HttpError> { return client; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelloRoom hello;
    hello.token = c.token;
    ConnectManager manager(ConnectContext{{}, c.gateway, provider}, hello);
    auto run = [&] { return test::run_coro([&](auto) { return manager.run(); }); };
    const auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    const ConnectFailure& failure = outcome.error();
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(failure.message.starts_with(c.message.substr(0, c.message.size() - 3))) << failure.message;
    } else {
      EXPECT_EQ(failure.message, c.message);
    }
    EXPECT_EQ(failure.runs, 1u);
    EXPECT_EQ(failure.failures, c.failures) << failure.message;
    const std::string kept = manager.token();
    if (c.kept == Kept::Sent) {
      EXPECT_EQ(kept, c.token);
    } else {
      EXPECT_NE(kept, c.token);
    }

    if (std::string_view(c.name) == "new token") {
      // The media server's token, kept for the next run.
      const auto claims = Token::parse(kept, Verify{Verify::NoChecks{}});
      ASSERT_TRUE(claims.ok());
      EXPECT_TRUE(claims->claims.is_in_audience(Audience::Sfu, false));
      EXPECT_FALSE(claims->claims.is_in_audience(Audience::Gateway, true));
    }
    if (std::string_view(c.name) == "not a token") {
      // The next run asks the gateway again with the token the room had.
      const auto again = run();
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error(), (ConnectFailure{"gateway returned invalid token", 2, 2}));
    }
  }
}

TEST_F(GatewayExchangeTest, CancellingTheWaitAbortsTheRequest) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  Gateway gateway(client_);
  const auto to = url("scripted", "/hang");
  std::optional<Outcome> outcome;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { outcome.emplace(co_await gateway.request_token(to, "t")); },
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  asio::steady_timer timer(io, std::chrono::milliseconds(300));
  timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(outcome->ok());
  const auto* failed = std::get_if<GatewayError::Connection>(&outcome->error().error);
  ASSERT_NE(failed, nullptr) << outcome->error().message();
  EXPECT_EQ(failed->inner.kind, http::HttpError::Kind::Cancelled);
}

}  // namespace
}  // namespace vorn::client
