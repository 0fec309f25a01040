#include "python/bridge.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "python/error.hpp"

namespace vorn::python {
namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

enum class Phase { Idle, Running, Stopped };

struct Job {
  Waiter waiter;
  std::unique_ptr<Delivery> delivery;
};

// Runs on the waiter's loop thread, with the GIL.
void deliver_on_loop(Job& job) {
  std::unique_ptr<Delivery> delivery = std::move(job.delivery);
  if (!delivery) return;
  try {
    // A future cancelled (or resolved) meanwhile gets nothing; releasing the
    // delivery gives its item back.
    if (job.waiter.future.get().attr("done")().cast<bool>()) return;
    delivery->deliver(job.waiter);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("vorn_voice: delivering to an awaitable");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_WriteUnraisable(nullptr);
  }
  job.waiter.future.reset();
  job.waiter.loop.reset();
}

class Bridge {
 public:
  // Never destroyed: the thread and the queue outlive static destruction.
  static Bridge& get() {
    static Bridge* bridge = new Bridge();
    return *bridge;
  }

  Phase phase() const { return phase_.load(std::memory_order_acquire); }

  // With the GIL: starts the thread on first use and stops it at exit.
  void ensure_started() {
    if (phase() != Phase::Idle || interpreter_finalizing()) return;
    {
      std::lock_guard lock(mutex_);
      if (phase() != Phase::Idle) return;
      thread_ = std::thread([this] { run(); });
      phase_.store(Phase::Running, std::memory_order_release);
    }
    py::module_::import("atexit").attr("register")(py::cpp_function([] { Bridge::get().stop(); }));
  }

  void post(Job job) {
    {
      std::unique_lock lock(mutex_);
      if (phase() == Phase::Running && !stopping_) {
        jobs_.push_back(std::move(job));
        lock.unlock();
        cv_.notify_one();
        return;
      }
    }
    // Dropped outside the lock: its delivery may post again while giving back.
  }

  void defer_decref(PyObject* object) {
    {
      std::lock_guard lock(mutex_);
      if (phase() != Phase::Running || stopping_) return;  // leaked at exit
      decrefs_.push_back(object);
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty() || !decrefs_.empty(); });
      if (stopping_) return;
      std::deque<Job> jobs;
      jobs.swap(jobs_);
      std::vector<PyObject*> decrefs;
      decrefs.swap(decrefs_);
      lock.unlock();
      PyGILState_STATE gil = PyGILState_Ensure();
      for (PyObject* object : decrefs) Py_DECREF(object);
      schedule(jobs);
      jobs.clear();
      PyGILState_Release(gil);
      lock.lock();
    }
  }

  // With the GIL, on the bridge thread: one call_soon_threadsafe per loop for
  // all of its jobs in this round, each waking the loop once, in post order.
  static void schedule(std::deque<Job>& jobs) {
    while (!jobs.empty()) {
      PyObject* loop = jobs.front().waiter.loop.get().ptr();
      auto batch = std::make_shared<std::vector<Job>>();
      std::deque<Job> rest;
      for (Job& job : jobs) {
        if (job.waiter.loop.get().ptr() == loop) {
          batch->push_back(std::move(job));
        } else {
          rest.push_back(std::move(job));
        }
      }
      jobs.swap(rest);
      try {
        py::cpp_function callback([batch] {
          for (Job& job : *batch) deliver_on_loop(job);
        });
        py::handle(loop).attr("call_soon_threadsafe")(callback);
      } catch (py::error_already_set&) {
        // The loop is closed: the deliveries go back undelivered.
        for (Job& job : *batch) job.delivery.reset();
      }
    }
  }

  // atexit, with the GIL: stop the thread, then never touch Python again.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (phase() != Phase::Running || stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      py::gil_scoped_release release;
      thread_.join();
    }
    std::deque<Job> jobs;
    std::vector<PyObject*> decrefs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
      decrefs.swap(decrefs_);
    }
    for (PyObject* object : decrefs) Py_DECREF(object);
    for (Job& job : jobs) {
      job.waiter.future.reset();
      job.waiter.loop.reset();
    }
    phase_.store(Phase::Stopped, std::memory_order_release);
    jobs.clear();
  }

  std::atomic<Phase> phase_{Phase::Idle};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<PyObject*> decrefs_;
  bool stopping_ = false;
  std::thread thread_;
};

std::atomic<std::uint64_t> g_next_waiter{1};

}  // namespace

void PyRef::reset() {
  PyObject* object = std::exchange(p_, nullptr);
  if (object == nullptr) return;
  Bridge& bridge = Bridge::get();
  const Phase phase = bridge.phase();
  if (phase == Phase::Stopped) return;  // after exit began: leaked, never touched
  if (PyGILState_Check()) {
    Py_DECREF(object);
  } else if (phase == Phase::Running) {
    bridge.defer_decref(object);
  }
}

void bridge_post(Waiter waiter, std::unique_ptr<Delivery> delivery) {
  Bridge::get().post(Job{std::move(waiter), std::move(delivery)});
}

py::object running_loop() { return py::module_::import("asyncio").attr("get_running_loop")(); }

Waiter make_waiter(py::handle loop) {
  Bridge::get().ensure_started();
  Waiter waiter;
  waiter.id = g_next_waiter.fetch_add(1, std::memory_order_relaxed);
  waiter.loop = PyRef(loop);
  py::object future = loop.attr("create_future")();
  waiter.future = PyRef(future);
  return waiter;
}

py::object ready_future(py::handle loop, py::handle value) {
  py::object future = loop.attr("create_future")();
  future.attr("set_result")(value);
  return future;
}

py::object failed_future(py::handle loop, py::handle exception) {
  py::object future = loop.attr("create_future")();
  future.attr("set_exception")(exception);
  return future;
}

void on_cancelled(const Waiter& waiter, std::function<void(std::uint64_t)> on_cancel) {
  const std::uint64_t id = waiter.id;
  waiter.future.get().attr("add_done_callback")(
      py::cpp_function([id, on_cancel = std::move(on_cancel)](py::handle future) {
        if (future.attr("cancelled")().cast<bool>()) on_cancel(id);
      }));
}

py::object vorn_error(const std::string& message) {
  return py::reinterpret_borrow<py::object>(vorn_error_type())(py::str(message));
}

}  // namespace vorn::python
