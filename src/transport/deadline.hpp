// Bounding an awaitable operation in time.
//
// Asio's awaitable operators need default-constructible results, which
// Result<T, E> is not; the operation is wrapped in an optional here so that any
// awaitable can be raced against a timer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace vorn::transport {

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

// The result of `op`, or nullopt when `limit` passed first. On timeout `op` is
// cancelled and this waits until it has returned, so `op` must honour
// cancellation (every wait of QuicConnection does) to end promptly.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (detail::as_optional(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

}  // namespace vorn::transport
