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

// Names and objects looked up once, with the GIL; held for the life of the
// process (never released, so interpreter exit never sees them go).
struct Names {
  PyObject* get_running_loop = nullptr;       // asyncio.get_running_loop
  PyObject* future_type = nullptr;            // asyncio.Future
  PyObject* base_create_future = nullptr;     // asyncio.BaseEventLoop.create_future
  PyObject* loop_keyword = nullptr;           // ("loop",)
  PyObject* create_future = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* done = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
};

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

const Names& names() {
  // Filled without a static guard: importing may let another thread take the
  // GIL, and a guard would then deadlock. A second filling only leaks a few
  // references.
  static Names* ready = nullptr;
  if (ready != nullptr) return *ready;
  py::module_ asyncio = py::module_::import("asyncio");
  auto* n = new Names();
  n->get_running_loop = py::object(asyncio.attr("get_running_loop")).release().ptr();
  n->future_type = py::object(asyncio.attr("Future")).release().ptr();
  n->base_create_future = py::object(asyncio.attr("BaseEventLoop").attr("create_future")).release().ptr();
  n->loop_keyword = py::make_tuple("loop").release().ptr();
  n->create_future = interned("create_future");
  n->set_result = interned("set_result");
  n->set_exception = interned("set_exception");
  n->done = interned("done");
  n->cancelled = interned("cancelled");
  n->add_done_callback = interned("add_done_callback");
  n->call_soon_threadsafe = interned("call_soon_threadsafe");
  ready = n;
  return *ready;
}

py::object owned(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

bool truth(PyObject* p) {
  py::object o = owned(p);
  const int t = PyObject_IsTrue(o.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// A loop's create_future, unless it is the base one, which makes
// asyncio.Future(loop=loop): that is made here directly. The last loop type
// seen is remembered (with a reference, so that its address stays its own).
py::object new_future(py::handle loop) {
  const Names& n = names();
  static PyTypeObject* last_type = nullptr;
  static bool last_is_base = false;
  PyTypeObject* type = Py_TYPE(loop.ptr());
  if (type != last_type) {
    py::object method = owned(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), n.create_future));
    const bool is_base = method.ptr() == n.base_create_future;
    Py_INCREF(type);
    Py_XDECREF(std::exchange(last_type, type));
    last_is_base = is_base;
  }
  if (!last_is_base) return owned(PyObject_CallMethodNoArgs(loop.ptr(), n.create_future));
  PyObject* args[] = {loop.ptr()};
  return owned(PyObject_Vectorcall(n.future_type, args, 0, n.loop_keyword));
}

// A native callable made from `def` whose self is a capsule owning a `T`,
// freed with the callable.
constexpr const char* kCallbackState = "vorn_voice.callback_state";

template <class T>
T& capsule_state(PyObject* capsule) {
  return *static_cast<T*>(PyCapsule_GetPointer(capsule, kCallbackState));
}

template <class T>
py::object native_callable(PyMethodDef* def, std::unique_ptr<T> state) {
  py::object capsule = owned(PyCapsule_New(state.get(), kCallbackState, [](PyObject* c) {
    delete static_cast<T*>(PyCapsule_GetPointer(c, kCallbackState));
  }));
  state.release();
  return owned(PyCFunction_New(def, capsule.ptr()));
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
    if (future_done(job.waiter.future.get())) return;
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

using Batch = std::shared_ptr<std::vector<Job>>;

PyMethodDef kDeliverBatch = {
    "deliver", [](PyObject* self, PyObject*) -> PyObject* {
      for (Job& job : *capsule_state<Batch>(self)) deliver_on_loop(job);
      Py_RETURN_NONE;
    },
    METH_NOARGS, nullptr};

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
      auto batch = std::make_shared<Batch::element_type>();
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
        py::object callback = native_callable(&kDeliverBatch, std::make_unique<Batch>(batch));
        owned(PyObject_CallMethodOneArg(loop, names().call_soon_threadsafe, callback.ptr()));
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

py::object running_loop() { return owned(PyObject_CallNoArgs(names().get_running_loop)); }

Waiter make_waiter(py::handle loop) {
  Bridge::get().ensure_started();
  Waiter waiter;
  waiter.id = g_next_waiter.fetch_add(1, std::memory_order_relaxed);
  waiter.loop = PyRef(loop);
  py::object future = new_future(loop);
  waiter.future = PyRef(future);
  return waiter;
}

py::object ready_future(py::handle loop, py::handle value) {
  py::object future = new_future(loop);
  set_future_result(future, value);
  return future;
}

py::object failed_future(py::handle loop, py::handle exception) {
  py::object future = new_future(loop);
  set_future_exception(future, exception);
  return future;
}

void set_future_result(py::handle future, py::handle value) {
  owned(PyObject_CallMethodOneArg(future.ptr(), names().set_result, value.ptr()));
}

void set_future_exception(py::handle future, py::handle exception) {
  owned(PyObject_CallMethodOneArg(future.ptr(), names().set_exception, exception.ptr()));
}

bool future_done(py::handle future) { return truth(PyObject_CallMethodNoArgs(future.ptr(), names().done)); }

namespace {

struct CancelWatch {
  std::uint64_t id;
  std::function<void(std::uint64_t)> on_cancel;
};

PyMethodDef kCancelWatch = {
    "on_done", [](PyObject* self, PyObject* future) -> PyObject* {
      try {
        if (truth(PyObject_CallMethodNoArgs(future, names().cancelled))) {
          CancelWatch& watch = capsule_state<CancelWatch>(self);
          watch.on_cancel(watch.id);
        }
      } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
      } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
      }
      Py_RETURN_NONE;
    },
    METH_O, nullptr};

}  // namespace

void on_cancelled(const Waiter& waiter, std::function<void(std::uint64_t)> on_cancel) {
  py::object callback =
      native_callable(&kCancelWatch, std::make_unique<CancelWatch>(CancelWatch{waiter.id, std::move(on_cancel)}));
  owned(PyObject_CallMethodOneArg(waiter.future.get().ptr(), names().add_done_callback, callback.ptr()));
}

py::object vorn_error(const std::string& message) {
  return py::reinterpret_borrow<py::object>(vorn_error_type())(py::str(message));
}

}  // namespace vorn::python
