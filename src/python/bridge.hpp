// The asyncio bridge: the one native thread of the binding layer that takes the
// GIL to resolve asyncio futures.
//
// Native threads (a pool's runtime thread above all) never take the GIL. They
// hand a waiter and what it is owed to the bridge, which schedules the
// hand-over on the waiter's event loop with loop.call_soon_threadsafe; the
// delivery itself then runs on the loop's thread. A delivery that never
// reaches its future (the future was cancelled, the loop is closed, the bridge
// has stopped) is destroyed undelivered, and its destructor gives back what it
// carried. At interpreter exit (atexit) the bridge stops and from then on
// touches no Python object: references released later are leaked.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vorn::python {

namespace py = pybind11;

// One strong reference to a Python object that may be released on any thread:
// with the GIL held it is released at once, otherwise by the bridge, and not at
// all once the bridge has stopped.
class PyRef {
 public:
  PyRef() = default;
  // Takes a new reference; the GIL must be held.
  explicit PyRef(py::handle h) : p_(h.inc_ref().ptr()) {}
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  py::handle get() const { return p_; }
  void reset();

 private:
  PyObject* p_ = nullptr;
};

// A pending wait: the event loop that made the awaitable and its future.
struct Waiter {
  std::uint64_t id = 0;
  PyRef loop;
  PyRef future;
};

// What a waiter is owed. deliver() runs on the waiter's loop with the GIL held,
// only while the future is still pending, and resolves it. A delivery that is
// destroyed without deliver() having run gives back what it carries.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual void deliver(Waiter& waiter) = 0;
};

// Takes the waiter `id` out of `waiters`; the caller releases it once its own
// lock is gone. nullopt when it is not there.
template <class Waiters>
std::optional<Waiter> take_waiter(Waiters& waiters, std::uint64_t id) {
  auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters.end()) return std::nullopt;
  std::optional<Waiter> taken(std::move(*it));
  waiters.erase(it);
  return taken;
}

// Hands `delivery` to `waiter` through the bridge. Any thread, GIL or not;
// never blocks on Python.
void bridge_post(Waiter waiter, std::unique_ptr<Delivery> delivery);

// With the GIL: the running event loop (RuntimeError when there is none), a new
// waiter on it for a fresh future, and futures resolved at once.
py::object running_loop();
Waiter make_waiter(py::handle loop);
py::object ready_future(py::handle loop, py::handle value);
py::object failed_future(py::handle loop, py::handle exception);

// With the GIL: resolves a pending future (throws py::error_already_set when
// Python refuses), and whether a future is done.
void set_future_result(py::handle future, py::handle value);
void set_future_exception(py::handle future, py::handle exception);
bool future_done(py::handle future);

// Calls on_cancel(id) on the loop's thread when the waiter's future is
// cancelled, so its owner can drop the waiter without waiting for an item.
void on_cancelled(const Waiter& waiter, std::function<void(std::uint64_t)> on_cancel);

// A VornError instance with `message`, for set_exception.
py::object vorn_error(const std::string& message);

}  // namespace vorn::python
