// Internal faults of the binding layer (broken invariants, misuse that is not
// a library error) and the thread binding of objects that must stay on the
// thread that created them. Faults surface as RuntimeError, never VornError.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace vorn::python {

namespace py = pybind11;

[[noreturn]] inline void internal_fault(const std::string& message) { throw std::runtime_error(message); }

// Remembers the creating thread. Every method and property of the owner calls
// check(); the owner's destructor calls on_release().
class ThreadBound {
 public:
  explicit ThreadBound(const char* type_name) : owner_(std::this_thread::get_id()), type_name_(type_name) {}

  void check() const {
    if (std::this_thread::get_id() != owner_)
      internal_fault(fmt::format("{} is unsendable, but sent to another thread", type_name_));
  }

  // Warns when the last reference goes away on another thread. The object is
  // still freed: nothing in it is tied to its thread, only its use is. Runs
  // with the GIL held, inside the instance's deallocation.
  void on_release() const {
    if (std::this_thread::get_id() == owner_ || !Py_IsInitialized()) return;
    const std::string text = fmt::format("{} is unsendable, but is being dropped on another thread", type_name_);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) PyErr_WriteUnraisable(nullptr);
  }

 private:
  std::thread::id owner_;
  const char* type_name_;
};

}  // namespace vorn::python
