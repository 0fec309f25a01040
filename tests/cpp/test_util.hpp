// Helpers shared by the tests: byte strings, results, log capture and coroutine sleeps.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/result.hpp"
#include "transport/buffer_chain.hpp"

namespace vorn::test {

using Bytes = std::vector<std::uint8_t>;

// Hex digits; spaces are ignored.
inline Bytes hex(std::string_view h) {
  Bytes out;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `n` bytes counting up modulo 251 from `seed`.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return v;
}

// A chain holding `b` as one chunk.
inline h3::BufferChain chain_of(const Bytes& b) {
  h3::BufferChain c;
  c.push(Bytes(b));
  return c;
}

// The value of `r`; throws naming `what` on an error.
template <class T, class E>
T must(Result<T, E> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A log sink that keeps every record.
struct LogCapture : log::Sink {
  std::mutex m;
  std::vector<std::pair<log::Level, std::string>> records;
  void write(log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(m);
    records.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<log::Level, std::string>> take() {
    std::lock_guard lock(m);
    return std::exchange(records, {});
  }
  bool has(log::Level level, std::string_view prefix) {
    std::lock_guard lock(m);
    for (const auto& [l, msg] : records)
      if (l == level && msg.starts_with(prefix)) return true;
    return false;
  }
};

}  // namespace vorn::test
