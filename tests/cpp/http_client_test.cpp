// The HTTPS client against the scripted HTTPS peers on loopback.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "peers/peer_process.hpp"
#include "test_util.hpp"
#include "transport/deadline.hpp"
#include "transport/http_client.hpp"

namespace {

using namespace vorn::http;
using vorn::test::ScopedEnv;

constexpr std::chrono::milliseconds kTimeout{20'000};

class HttpClientTest : public vorn::test::EchoPeerTest {
 protected:
  std::string url(const std::string& server, const std::string& path = "/connect") const {
    return "https://localhost:" + std::to_string(peer_->https.at(server)) + path;
  }
};

TEST_F(HttpClientTest, PostsJsonWithUserAgentAndBearer) {
  auto built = HttpClient::build({}, "vorn-test-agent/1.0");
  ASSERT_TRUE(built.ok());
  auto client = *built;
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
  auto r = client->post_json(url("right"), "tok\ten", body, kTimeout);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto seen = nlohmann::json::parse(r->body);
  EXPECT_EQ(seen["path"], "/connect");
  EXPECT_EQ(seen["user_agent"], "vorn-test-agent/1.0");
  EXPECT_EQ(seen["authorization"], "Bearer tok\ten");
  EXPECT_EQ(seen["content_type"], "application/json");
  EXPECT_EQ(seen["body"], body);

  // Any status is a response; the body is kept.
  auto teapot = client->post_json(url("right", "/teapot"), "t", "{}", kTimeout);
  ASSERT_TRUE(teapot.ok()) << teapot.error().message();
  EXPECT_EQ(teapot->status, 418);
  EXPECT_FALSE(teapot->body.empty());

  // Control characters in the header value are refused before anything is sent.
  auto bad = client->post_json(url("right"), "tok\nX-Injected: 1", "{}", kTimeout);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, HttpError::Kind::InvalidHeader);

  // Plain http is not fetched.
  auto plain = client->post_json("http://127.0.0.1:1/", "t", "{}", kTimeout);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, HttpError::Kind::Request);
}

TEST_F(HttpClientTest, CertificateChecks) {
  struct Case {
    const char* server;
    bool allow_invalid_certificates;
    bool allow_invalid_hostnames;
    bool ok;
  };
  const Case cases[] = {
      {"right", false, false, true},  {"wrong", false, false, false}, {"expired", false, false, false},
      {"right", false, true, true},   {"wrong", false, true, true},   {"expired", false, true, false},
      {"right", true, false, true},   {"wrong", true, false, true},   {"expired", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.server << " certs=" << c.allow_invalid_certificates
                                    << " names=" << c.allow_invalid_hostnames);
    auto client = HttpClient::build({std::nullopt, c.allow_invalid_certificates, c.allow_invalid_hostnames}, "t/1");
    ASSERT_TRUE(client.ok());
    auto r = (*client)->post_json(url(c.server), "t", "{}", kTimeout);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "connected" : r.error().message());
  }

  // Without SSL_CERT_FILE the system store applies, which does not know the test CA.
  ScopedEnv unset("SSL_CERT_FILE", std::nullopt);
  auto client = HttpClient::build({}, "t/1");
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE((*client)->post_json(url("right"), "t", "{}", kTimeout).ok());
}

TEST_F(HttpClientTest, Proxies) {
  auto sink = std::make_shared<vorn::test::LogCapture>();
  const auto old = vorn::log::threshold();
  vorn::log::set_sink(sink, vorn::log::Level::Trace);

  // An invalid proxy is logged (credentials masked) and left out.
  auto built = HttpClient::build({std::string("ftp://user:secret@proxy.invalid:21"), false, false}, "t/1");
  ASSERT_TRUE(built.ok());
  auto client = *built;
  EXPECT_FALSE(client->proxy().has_value());
  auto r = client->post_json(url("right"), "t", "{}", kTimeout);
  EXPECT_TRUE(r.ok()) << r.error().message();
  bool logged = false;
  for (const auto& [level, l] : sink->take()) {
    if (l.starts_with("ignoring invalid value for http_client.proxy (ftp://***@proxy.invalid:21); ")) logged = true;
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
  EXPECT_TRUE(logged);
  vorn::log::set_sink(nullptr, old);

  const std::pair<const char*, bool> checks[] = {
      {"http://127.0.0.1:3128", true}, {"127.0.0.1:3128", true},      {"socks5h://[::1]:1080", true},
      {"ftp://127.0.0.1:21", false},   {"http://bad host:1", false}, {"http://127.0.0.1:99999", false},
  };
  for (const auto& [proxy, ok] : checks) EXPECT_EQ(!proxy_error(proxy).has_value(), ok) << proxy;

  // A valid proxy is used: one that does not listen makes the request fail.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  auto proxied = HttpClient::build({"http://127.0.0.1:" + std::to_string(closed_port), false, false}, "t/1");
  ASSERT_TRUE(proxied.ok());
  ASSERT_TRUE((*proxied)->proxy().has_value());
  EXPECT_FALSE((*proxied)->post_json(url("right"), "t", "{}", kTimeout).ok());
}

// The awaited request runs off the executor: other handlers keep running
// while it is in flight.
TEST_F(HttpClientTest, AwaitedRequestLeavesTheExecutorFree) {
  auto client = HttpClient::build({}, "t/1");
  ASSERT_TRUE(client.ok());
  asio::io_context io;
  std::size_t spins = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!done) {
          co_await asio::post(io, asio::use_awaitable);
          ++spins;
        }
      },
      asio::detached);
  std::optional<vorn::Result<HttpResponse, HttpError>> result;
  std::size_t spins_in_flight = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::size_t before = spins;
        result = co_await (*client)->post_json_async(url("right"), "t", "{}", kTimeout);
        spins_in_flight = spins - before;
        done = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().message();
  EXPECT_EQ((*result)->status, 200);
  EXPECT_GT(spins_in_flight, 0u);
}

// A server that accepts the connection and never answers: the caller gives up
// and the request ends with Cancelled long before its own timeout.
TEST_F(HttpClientTest, CancelledRequestEndsAtOnce) {
  auto client = HttpClient::build({}, "t/1");
  ASSERT_TRUE(client.ok());
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](asio::error_code) {});
  const std::string target = "https://localhost:" + std::to_string(silent.local_endpoint().port()) + "/connect";

  {
    std::optional<vorn::Result<HttpResponse, HttpError>> result;
    asio::cancellation_signal cancel;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await (*client)->post_json_async(target, "t", "{}", kTimeout);
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer later(io, std::chrono::milliseconds(100));
    later.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    io.run_for(kTimeout);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, HttpError::Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout / 2);
  }
  {
    // Raced against a deadline, the request returns once it is aborted.
    std::optional<bool> timed_out;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await vorn::transport::with_deadline((*client)->post_json_async(target, "t", "{}", kTimeout),
                                                          std::chrono::milliseconds(100));
          timed_out = !r.has_value();
        },
        asio::detached);
    io.restart();
    io.run_for(kTimeout);
    EXPECT_EQ(timed_out, std::optional<bool>(true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout / 2);
  }
}

// Whether a request's worker thread is still running in this process.
bool https_workers_running() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "vorn https") return true;
  }
  return false;
}

// The context a request reports to may go first (a pool whose shutdown grace
// ran out while a transfer hung): the waiting handler goes with the context,
// and the worker's outcome, when it comes, is dropped. A worker that kept the
// handler would post it into the freed context (ASan shows that).
TEST(HttpClientLifetime, ContextMayEndBeforeTheRequest) {
  auto client = HttpClient::build({}, "t/1");
  ASSERT_TRUE(client.ok());
  asio::io_context server_io;
  asio::ip::tcp::acceptor silent(server_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket held(server_io);
  const std::string target = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/connect";

  struct Sentinel {
    bool* gone;
    ~Sentinel() { *gone = true; }
  };
  bool frame_gone = false;
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Sentinel sentinel{&frame_gone};
          (void)co_await (*client)->post_json_async(target, "t", "{}", kTimeout);
          resumed = true;
        },
        asio::detached);
    io.poll();            // starts the request's worker ...
    silent.accept(held);  // ... which connects and waits for an answer
  }
  EXPECT_TRUE(frame_gone);
  EXPECT_FALSE(resumed);
  // The transfer fails now; its worker ends without a context to report to.
  held.close();
  while (https_workers_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
