// Transport figures of this library against a running room server, for
// bench/transport_bench.py: time to an open WebTransport session, datagram
// round trips between two joined peers, and bulk throughput of one socket
// stream between them (wall and process CPU time).
//
// Usage: vorn_transport_driver '<json config>'   (prints one JSON line)
//   {"host", "port", "tokens": {"alice", "bob"}, "opens", "pings", "bulk_bytes", "bulk_streams"}
// SSL_CERT_FILE must name the server's CA.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/message_reader.hpp"
#include "client/session.hpp"
#include "client/session_path.hpp"
#include "client/uni_streams.hpp"
#include "common/byte_writer.hpp"
#include "common/msgpack.hpp"
#include "transport/deadline.hpp"
#include "transport/webtransport.hpp"
#include "wire/datagram.hpp"
#include "wire/hello.hpp"
#include "wire/socket_address.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

// Unwraps a Result or throws runtime_error labeled with what. Inside the coroutines, the exception
// ends run and reaches the completion handler in main.
template <class T, class E>
T must(Result<T, E> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

// CPU time of the whole process across all threads, so a run counts both peers' work, since both
// live in this process.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The defaults apply to keys left out of the JSON. bulk_bytes is 12 MiB per stream, and
// bulk_streams is the number of separate runs.
struct Config {
  std::string host;
  std::uint16_t port = 0;
  std::string alice, bob;
  int opens = 10;
  int pings = 200;
  std::size_t bulk_bytes = 12 << 20;
  int bulk_streams = 3;
};

// The stream halves are optional because they exist only once the room stream is open. peer_id
// stays 0 until a Joined event supplies it.
struct Peer {
  h3::WebTransportSession session;
  std::optional<MessageReader<quic::RecvStream>> events;
  std::optional<quic::SendStream> commands;
  std::uint32_t peer_id = 0;
};

std::string path_for(const Config& c) {
  // A failure to build the path throws through must.
  return must(client::build_path(fmt::format("https://{}:{}", c.host, c.port), "2.1.0", client::ApiVersion::V2), "path");
}

// The "own_peer_id" of a Joined event, if it is one.
std::optional<std::uint32_t> joined_id(const std::vector<std::uint8_t>& event) {
  // Accepts only a one-entry map whose key is "Joined" and whose value is a map, skipping other
  // fields. A non-integer own_peer_id yields 0, and anything malformed yields nullopt.
  msgpack::Reader r(event);
  auto n = r.read_map_len();
  if (!n.ok() || *n != 1) return std::nullopt;
  auto name = r.read_str();
  if (!name.ok() || *name != "Joined") return std::nullopt;
  auto fields = r.read_map_len();
  if (!fields.ok()) return std::nullopt;
  for (std::uint32_t i = 0; i < *fields; ++i) {
    auto key = r.read_str();
    if (!key.ok()) return std::nullopt;
    if (*key == "own_peer_id") return r.read_int<std::uint32_t>().value_or(0u);
    if (!r.skip().ok()) return std::nullopt;
  }
  return std::nullopt;
}

awaitable<Peer> join(asio::any_io_executor ex, const Config& c, const std::string& token) {
  auto opened = co_await client::open_room_session(ex, c.host, c.port, path_for(c), {});
  Peer p{must(std::move(opened), "open session"), {}, {}, 0};
  auto room = must(co_await h3::open_webtransport_bidi_stream(*p.session.connection(), p.session.session_id()),
                   "room stream");
  // The hello is the msgpack map {"Room": {"token": token}}.
  std::vector<std::uint8_t> hello;
  ByteWriter w(hello);
  (void)msgpack::write_map_len(w, 1);
  (void)msgpack::write_str(w, "Room");
  (void)msgpack::write_map_len(w, 1);
  (void)msgpack::write_str(w, "token");
  (void)msgpack::write_str(w, token);
  must(co_await room.send.write(hello), "hello");
  // Moved into the Peer so both halves of the room stream outlive this coroutine and stay open.
  p.commands.emplace(std::move(room.send));
  p.events.emplace(std::move(room.recv));
  // Events before Joined are read and discarded, and an end of stream throws.
  for (;;) {
    auto event = must(co_await p.events->next(), "event");
    if (!event) throw std::runtime_error("room stream ended");
    if (auto id = joined_id(*event)) {
      p.peer_id = *id;
      co_return p;
    }
  }
}

awaitable<nlohmann::json> measure_opens(asio::any_io_executor ex, const Config& c) {
  std::vector<double> ms;
  for (int i = 0; i < c.opens; ++i) {
    // The timing covers the whole open. The session is unwrapped only after the time is recorded,
    // and a failed open then throws.
    const auto t0 = Clock::now();
    auto s = co_await client::open_room_session(ex, c.host, c.port, path_for(c), {});
    ms.push_back(since_ms(t0));
    // Each session is closed at once so the opens do not pile up on the server.
    must(std::move(s), "open session").close(0, "");
  }
  co_return nlohmann::json(ms);
}

// Bob answers every datagram; alice times the round trips.
awaitable<nlohmann::json> measure_rtt(Peer& alice, Peer& bob, const Config& c) {
  const std::vector<std::uint8_t> media = {kSessionPrefix, 0x00, 0x00, 0x90};  // media, peer 0, no channels
  auto a = alice.session.connection();
  auto b = bob.session.connection();
  // Shared so the echo coroutine still reads a valid flag after this frame returns. It exits when
  // a read fails, or at its next datagram after the flag is cleared.
  auto running = std::make_shared<bool>(true);
  // Bob's side answers each datagram with the same four bytes, whatever it received.
  asio::co_spawn(
      b->executor(),
      [b, media, running]() -> awaitable<void> {
        while (*running) {
          auto d = co_await b->read_datagram();
          if (!d.ok()) co_return;
          (void)b->send_datagram(media);
        }
      },
      asio::detached);
  std::vector<double> us;
  int lost = 0;
  // Ten extra pings warm up and are not kept. A 1 s timeout or a read error counts as lost,
  // warm-up pings included.
  for (int i = 0; i < c.pings + 10; ++i) {
    const auto t0 = Clock::now();
    must(a->send_datagram(media), "send datagram");
    auto r = co_await transport::with_deadline(a->read_datagram(), 1s);
    if (!r || !r->ok()) {
      ++lost;
      continue;
    }
    if (i >= 10) us.push_back(since_ms(t0) * 1000.0);  // the first ones warm up
  }
  *running = false;
  co_return nlohmann::json{{"us", us}, {"lost", lost}};
}

awaitable<nlohmann::json> measure_bulk(Peer& alice, Peer& bob, const Config& c) {
  auto a = alice.session.connection();
  // 64 KiB with a repeating byte pattern, i * 7 mod 256.
  std::vector<std::uint8_t> block(64 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  nlohmann::json runs = nlohmann::json::array();
  for (int s = 0; s < c.bulk_streams; ++s) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::size_t received = 0;
    bool done = false;
    // Set to expire never, so the wait below can end only through cancel from the reader.
    asio::steady_timer finished(a->executor(), asio::steady_timer::time_point::max());
    // Started before the stream is opened, so bob is already waiting for it. The lambda captures
    // locals by reference, which stay valid because this iteration waits for done.
    asio::co_spawn(
        a->executor(),
        [&]() -> awaitable<void> {
          // Counts bytes on the next unidirectional stream until it ends or a read fails; if no
          // stream arrives, received stays 0.
          client::IncomingUniStreams uni(bob.session.uni_streams());
          auto in = co_await uni.next();
          if (in) {
            for (;;) {
              auto chunk = co_await in->reader.read_chunk();
              if (!chunk.ok() || !*chunk) break;
              received += (*chunk)->size();
            }
          }
          done = true;
          finished.cancel();
        },
        asio::detached);
    auto out = must(co_await h3::open_webtransport_uni_stream(*a, alice.session.session_id()), "open uni");
    std::vector<std::uint8_t> hello;
    ByteWriter w(hello);
    (void)UniHello{{SocketAddress::make(bob.peer_id, 1).bits(), 0, 0}}.encode(w);
    must(co_await out.write(hello), "write hello");
    // Writes in 64 KiB pieces, the last one cut to the remainder: 100000 bytes go as 65536 then
    // 34464.
    for (std::size_t sent = 0; sent < c.bulk_bytes; sent += block.size())
      must(co_await out.write(std::span(block).first(std::min(block.size(), c.bulk_bytes - sent))), "write");
    // Finishing lets bob's reader see the end of the stream and stop.
    must(out.finish(), "finish");
    // done is checked before each wait, so a reader that finished before the wait began does not
    // leave it hanging. The cancel shows up in ec instead of throwing.
    while (!done) {
      asio::error_code ec;
      co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Wall time runs until bob has read everything, not just until the writes return.
    runs.push_back({{"bytes", received}, {"wall_s", since_ms(t0) / 1000.0}, {"cpu_s", cpu_seconds() - cpu0}});
  }
  co_return runs;
}

awaitable<nlohmann::json> run(asio::any_io_executor ex, Config c) {
  nlohmann::json out;
  // Session opens are measured first, before either peer joins.
  out["open_ms"] = co_await measure_opens(ex, c);
  {
    // Peers join in order, alice first; the scope ends their lifetimes after both sessions are
    // closed.
    Peer alice = co_await join(ex, c, c.alice);
    Peer bob = co_await join(ex, c, c.bob);
    out["rtt"] = co_await measure_rtt(alice, bob, c);
    out["bulk"] = co_await measure_bulk(alice, bob, c);
    alice.session.close(0, "");
    bob.session.close(0, "");
  }
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s '<json config>'\n", argv[0]);
    return 2;
  }
  auto j = nlohmann::json::parse(argv[1]);
  Config c;
  c.host = j.at("host").get<std::string>();
  c.port = j.at("port").get<std::uint16_t>();
  c.alice = j.at("tokens").at("alice").get<std::string>();
  c.bob = j.at("tokens").at("bob").get<std::string>();
  // Optional keys keep the Config defaults when absent.
  c.opens = j.value("opens", c.opens);
  c.pings = j.value("pings", c.pings);
  c.bulk_bytes = j.value("bulk_bytes", c.bulk_bytes);
  c.bulk_streams = j.value("bulk_streams", c.bulk_streams);

  asio::io_context io;
  std::optional<nlohmann::json> result;
  std::exception_ptr failure;
  // The completion handler also runs on success, with a null exception, so io.stop() ends the loop
  // as soon as run finishes.
  asio::co_spawn(
      io, [&]() -> awaitable<void> { result = co_await run(io.get_executor(), c); },
      [&](std::exception_ptr e) {
        failure = e;
        io.stop();
      });
  // Caps the run at 120 s; if run has not completed by then, neither result nor failure is set.
  io.run_for(120s);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "driver failed: %s\n", e.what());
    }
    // Exit status 1 for a thrown failure, 2 for wrong usage, 0 only after printing a result.
    return 1;
  }
  if (!result) {
    std::fprintf(stderr, "driver did not finish\n");
    return 1;
  }
  // One JSON line with the keys open_ms, rtt and bulk.
  std::printf("%s\n", result->dump().c_str());
  return 0;
}
