// Waiting for the first of two asynchronous operations without losing the
// result of the other: every operation that completed is reported.
#pragma once

#if __has_include(<asio/deferred.hpp>)
#include <asio/deferred.hpp>
#else
#include <asio/experimental/deferred.hpp>
#endif
#if __has_include(<asio/as_tuple.hpp>)
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif
#include <asio/experimental/parallel_group.hpp>

namespace vorn::client {

#if __has_include(<asio/deferred.hpp>)
inline constexpr auto& kDeferred = asio::deferred;
#else
inline constexpr auto& kDeferred = asio::experimental::deferred;
#endif

// Completion with the error code as a value instead of an exception.
#if __has_include(<asio/as_tuple.hpp>)
using asio::as_tuple;
#else
using asio::experimental::as_tuple;
#endif

}  // namespace vorn::client
