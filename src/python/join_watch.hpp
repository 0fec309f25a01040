// The join result of a room: pending, joined (own peer ID, room ID, customer)
// or failed (message). The room sink sets it on the pool's runtime thread;
// joined() awaits it on the caller's event loop through the bridge.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "python/bridge.hpp"

namespace vorn::python {

namespace py = pybind11;

struct JoinPending {
  bool operator==(const JoinPending&) const = default;
};
struct JoinJoined {
  std::uint32_t own_peer_id = 0;
  std::string room_id;
  std::string customer;
  bool operator==(const JoinJoined&) const = default;
};
struct JoinFailed {
  std::string message;
  bool operator==(const JoinFailed&) const = default;
};
using JoinResult = std::variant<JoinPending, JoinJoined, JoinFailed>;

class JoinWatch : public std::enable_shared_from_this<JoinWatch> {
 public:
  static std::shared_ptr<JoinWatch> create() { return std::shared_ptr<JoinWatch>(new JoinWatch()); }

  // Any thread: store a result and wake every waiter to look again.
  void set(JoinResult result);
  // Any thread: the sending end is gone; waits on a pending result fail.
  void close();

  JoinResult get() const;

  // With the GIL, inside a running event loop: a future for the tuple
  // (own_peer_id, room_id, customer); a failed or closed room raises VornError.
  py::object wait();

  // Resolves `future` from the current result, or registers `waiter` again
  // while pending. With the GIL, on the waiter's loop.
  void settle(Waiter& waiter);

 private:
  JoinWatch() = default;
  void wake_all();
  void forget(std::uint64_t id);

  mutable std::mutex mutex_;
  JoinResult result_ = JoinPending{};
  bool closed_ = false;
  std::vector<Waiter> waiters_;
};

// The sending end, owned by the room sink: closes the watch when it goes away.
class JoinWatchSender {
 public:
  explicit JoinWatchSender(std::shared_ptr<JoinWatch> watch) : watch_(std::move(watch)) {}
  JoinWatchSender(JoinWatchSender&&) noexcept = default;
  JoinWatchSender& operator=(JoinWatchSender&&) = delete;
  ~JoinWatchSender() {
    if (watch_) watch_->close();
  }
  void set(JoinResult result) const { watch_->set(std::move(result)); }

 private:
  std::shared_ptr<JoinWatch> watch_;
};

// "pending", "joined" or "failed: " + message, as dump() shows it.
std::string join_result_text(const JoinResult& result);

}  // namespace vorn::python
