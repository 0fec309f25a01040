// The connection pool's insides: its runtime (one single-threaded
// io_context with the tasks spawned on it) and the registry of its connections.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "transport/quic_connection.hpp"

namespace vorn::client {

// A task spawned on a Runtime, for cancelling it. Its members are used on the
// runtime's thread only.
class RuntimeTask {
 public:
  explicit RuntimeTask(asio::io_context::executor_type ex) : ex_(ex) {}

  // Terminal cancellation; a task that has not started yet never starts.
  // Outside the running io_context (say, while it is destroyed with the
  // task's frame) only the flag is set: the frame may be gone.
  void cancel();
  bool finished() const { return finished_; }

 private:
  friend class Runtime;
  asio::io_context::executor_type ex_;
  // Outlives the task's frame: the completion handler holds this object.
  asio::cancellation_signal signal_;
  bool cancelled_ = false;
  bool started_ = false;
  bool finished_ = false;
};

// Shared by the pool, its thread and whatever holds I/O objects of the
// io_context from outside it (session writers), so that the io_context
// outlives them. Nothing that runs on the io_context holds it.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // True inside a handler run by the io_context on this thread.
  bool running_here() { return io_.get_executor().running_in_this_thread(); }

  // Starts `task` on the io_context (always from a handler of its own), with
  // `handle` for cancelling it. False, and `task` dropped, once closed. Any thread.
  bool spawn(asio::awaitable<void> task, std::shared_ptr<RuntimeTask> handle = nullptr);
  // False once closed. Any thread.
  bool post(std::function<void()> fn);
  // Refuses further spawns and posts; false if it was closed already. Any thread.
  bool close();
  bool closed() const;
  // Cancels every task spawned so far. On the runtime's thread.
  void cancel_all();
  // Tasks spawned and not finished (started or not).
  std::size_t live_tasks() const;

  // The thread's whole life: runs the io_context until it is stopped, then
  // up to `grace` more while tasks are left, and whatever is ready after them.
  void run(std::chrono::steady_clock::duration grace);

 private:
  void start(std::shared_ptr<RuntimeTask> handle, asio::awaitable<void> task);
  void finished(const std::shared_ptr<RuntimeTask>& handle);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_set<std::shared_ptr<RuntimeTask>> tasks_;
  // Last, so that handlers destroyed with it still find the members above.
  asio::io_context io_{1};
};

// The connections of a pool by ConnectionId: connecting (with the task to
// cancel) or established. Taken, and absent for good, at shutdown. Holds no
// connection alive: each is owned by its session. Any thread.
class ConnectionRegistry {
 public:
  struct Pending {
    std::shared_ptr<RuntimeTask> task;
  };
  struct Established {
    std::weak_ptr<quic::QuicConnection> connection;
  };
  using Entry = std::variant<Pending, Established>;
  using Map = std::unordered_map<std::uint32_t, Entry>;

  // False once taken.
  bool add_pending(std::uint32_t id, std::shared_ptr<RuntimeTask> task);
  // Replaces the entry; false once taken.
  bool establish(std::uint32_t id, std::weak_ptr<quic::QuicConnection> connection);
  void remove(std::uint32_t id);
  // The entries, leaving the registry absent; nullopt if it was taken before.
  std::optional<Map> take();
  bool taken() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Map> map_{std::in_place};
};

}  // namespace vorn::client
