// Holding a coroutine back while a byte budget is over its limit.
#pragma once

#include <asio/awaitable.hpp>

#include "common/byte_budget.hpp"

namespace vorn::client {

// Returns once `budget` is within its limit or closed, or when the task is
// cancelled; true when it had to wait. For a coroutine on an executor that
// runs on one thread (a pool's runtime). The wake-up may come from any thread
// and reaches the coroutine through its executor; once the coroutine's frame
// is gone (finished, cancelled, or destroyed with its io_context) the budget
// keeps nothing of it and a late wake-up posts nothing.
asio::awaitable<bool> wait_within(ByteBudget& budget);

}  // namespace vorn::client
