/*
 * Opens a QUIC connection by resolving the host, ordering the addresses and racing one staggered
 * attempt per address. quic_connect resolves and orders the addresses, then quic_connect_addresses
 * creates a shared Race and spawns a detached attempt coroutine per address. It then sleeps on the
 * Race's `done` timer until finish() cancels it. Each attempt waits on its own delay timer, then
 * starts and handshakes. It ends the race on success, or settles (decrements `pending`) on
 * failure, and the last settle ends the race. A failure from a server that answered closes the
 * silent attempts and stops further starts.
 */
#include "transport/quic_connect.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

#include "common/log.hpp"
#include "transport/quic_address.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";

struct Race {
  // `done` expires at the maximum time point, so a wait on it ends only when it is cancelled.
  explicit Race(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}

  // Ends the race: stops pending starts and closes every connection but the winner.
  void finish() {
    // Reentrant calls are ignored: the winner, the last settle, cancellation and the Guard
    // destructor can all reach this.
    if (finished) return;
    finished = true;
    // Cancelling the delays wakes the attempts that have not started yet; they then see `finished`
    // and return.
    for (auto& d : delays) d->cancel();
    for (auto& c : conns)
      if (c && c != winner) c->close(0, "");
    // Wakes the wait loop in quic_connect_addresses.
    done.cancel();
  }

  // A server answered with a failure: attempts that have heard nothing from their
  // address cannot tell more, so they are dropped instead of waiting out their
  // timeout, and no further attempt is started.
  void on_answered_failure() {
    answered = true;
    for (auto& d : delays) d->cancel();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto& c = conns[i];
      // No datagram received means the attempt never heard from its address.
      if (c && c->stats().udp_rx_datagrams == 0) {
        dropped[i] = true;
        c->close(0, "");
      }
    }
  }

  std::vector<std::shared_ptr<QuicConnection>> conns;
  std::vector<std::unique_ptr<asio::steady_timer>> delays;
  // Lets an attempt tell a handshake failure caused by this close apart from a genuine one.
  std::vector<bool> dropped;  // closed by on_answered_failure
  std::shared_ptr<QuicConnection> winner;
  std::optional<ConnectError> last_error;
  bool answered = false;  // last_error came from a server that answered
  // Attempts not yet counted out; reaching zero without a winner ends the race.
  std::size_t pending = 0;
  bool finished = false;
  asio::steady_timer done;
};

asio::awaitable<void> attempt(std::shared_ptr<Race> race, std::size_t i, asio::ip::udp::endpoint addr,
                              std::string server_name, ConnectOptions options) {
  // Counts this attempt out, ending the race with the last one.
  auto settle = [&race] {
    // Capturing `race` by reference is valid because it is a parameter held in this coroutine's
    // frame.
    if (--race->pending == 0) race->finish();
  };
  if (i > 0) {
    asio::error_code ec;
    // The error is ignored: a cancelled wait means the race finished or a server answered, and
    // both cases are checked next. Attempt i waits i * kAttemptSpacing.
    co_await race->delays[i]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // No settle here: once the race is finished, `pending` no longer matters.
  if (race->finished) co_return;
  // A server has already answered with a failure, so this attempt is counted out without being
  // started.
  if (race->answered) {
    settle();
    co_return;
  }

  const std::string where = format_endpoint(addr);
  std::optional<ConnectError> failure;
  bool heard = false;
  auto started = QuicConnection::start(co_await asio::this_coro::executor, addr, server_name, options);
  if (!started.ok()) {
    failure = std::move(started).error();
  } else {
    std::shared_ptr<QuicConnection> conn = std::move(*started);
    // Stored so that finish() and on_answered_failure() can close it.
    race->conns[i] = conn;
    VORN_DEBUG(kLog, "trying to establish connection to '{}' at {}", server_name, where);
    auto hs = co_await conn->handshake();
    // Another attempt won or the race was cancelled while this handshake ran, and finish() has
    // already closed this connection.
    if (race->finished) co_return;
    if (hs.ok()) {
      VORN_DEBUG(kLog, "established connection to '{}' at {}", server_name, where);
      race->winner = conn;
      race->finish();
      co_return;
    }
    failure = handshake_failure(std::move(hs).error());
    // Read before the reset below, which drops this coroutine's only other handle to the stats.
    heard = conn->stats().udp_rx_datagrams > 0;
    race->conns[i].reset();
    // The failure was caused by our own close, so it is not recorded as last_error.
    if (race->dropped[i]) {
      VORN_DEBUG(kLog, "dropped attempt to '{}' at {}; another address answered", server_name, where);
      settle();
      co_return;
    }
  }
  VORN_DEBUG(kLog, "connecting to '{}' at {} failed; {}", server_name, where, failure->message());
  // A failure that a server answered with says more than one of an address that stayed silent.
  if (heard || !race->answered) race->last_error = std::move(failure);
  if (heard) race->on_answered_failure();
  settle();
}

std::string strip_brackets(std::string host) {
  // "[::1]" becomes "::1"; a lone "[" or an unbracketed name is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<QuicConnection>, ConnectError>> quic_connect_addresses(
    asio::any_io_executor ex, std::string server_name, std::vector<asio::ip::udp::endpoint> addrs,
    ConnectOptions options) {
  // With no addresses nothing is spawned, and the call fails as Unreachable.
  if (addrs.empty()) co_return err(ConnectError::make(ConnectError::Kind::Unreachable));

  auto race = std::make_shared<Race>(ex);
  // Set before any attempt is spawned, because every attempt decrements it.
  race->pending = addrs.size();
  race->conns.resize(addrs.size());
  race->dropped.resize(addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i)
    race->delays.push_back(std::make_unique<asio::steady_timer>(ex, kAttemptSpacing * static_cast<int>(i)));
  for (std::size_t i = 0; i < addrs.size(); ++i)
    asio::co_spawn(ex, attempt(race, i, addrs[i], server_name, options), asio::detached);

  // Abandoning this coroutine (cancellation) ends the race as well.
  struct Guard {
    std::shared_ptr<Race> race;
    // Also runs on normal return, which is harmless because finish() ignores repeat calls.
    ~Guard() { race->finish(); }
  } guard{race};

  while (!race->finished) {
    asio::error_code ec;
    // Wakes on finish() or on operation cancellation; the loop re-checks which one happened.
    co_await race->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    // When cancellation arrives before any outcome, the race is ended and a local close is
    // returned.
    if (!race->finished && cs.cancelled() != asio::cancellation_type::none) {
      race->finish();
      co_return err(ConnectError::quic_connection({ConnectionError::Kind::LocallyClosed, 0, "cancelled"}));
    }
  }
  if (race->winner) co_return race->winner;
  // With no winner, the recorded failure is returned, or Unreachable if none was recorded.
  co_return err(race->last_error.value_or(ConnectError::make(ConnectError::Kind::Unreachable)));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>, ConnectError>> quic_connect(asio::any_io_executor ex,
                                                                                   std::string host,
                                                                                   std::uint16_t port,
                                                                                   ConnectOptions options) {
  VORN_DEBUG(kLog, "trying to resolve '{}:{}'", host, port);
  const std::string name = strip_brackets(host);
  std::vector<asio::ip::udp::endpoint> addrs;
  asio::error_code ec;
  // An address literal needs no lookup (and no trip through the resolver's thread).
  if (auto literal = asio::ip::make_address(name, ec); !ec) {
    addrs.emplace_back(literal, port);
  } else {
    asio::ip::udp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(name, std::to_string(port), asio::ip::resolver_base::flags(),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    // A resolver failure is reported as an invalid server name, with the resolver's message.
    if (ec) co_return err(ConnectError::make(ConnectError::Kind::InvalidServerName, ec.message()));
    for (const auto& entry : results) addrs.push_back(entry.endpoint());
  }
  VORN_DEBUG(kLog, "resolved '{}' to {}", host, format_endpoints(addrs));
  alternate_address_families(addrs);
  // The stripped name goes on as server_name to each attempt's QuicConnection::start.
  co_return co_await quic_connect_addresses(std::move(ex), name, std::move(addrs), options);
}

}  // namespace vorn::quic
