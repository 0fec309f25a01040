// Reading audio sample arguments without a Python-level copy.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace vorn::python {

namespace py = pybind11;

// Receives consecutive runs of samples, in order.
class SampleSink {
 public:
  template <class F>
  SampleSink(F& f)  // NOLINT(google-explicit-constructor)
      : obj_(&f), call_([](void* o, std::span<const float> s) { (*static_cast<F*>(o))(s); }) {}
  void operator()(std::span<const float> samples) const { call_(obj_, samples); }

 private:
  void* obj_;
  void (*call_)(void*, std::span<const float>);
};

// Reads `obj`, the samples argument of `function`:
// - a one-dimensional buffer of float32 is passed on in place (any stride
//   other than contiguous, and float64, are converted in chunks on the stack),
//   with the GIL released while `sink` runs;
// - any other buffer or sequence of numbers is converted item by item, with
//   the GIL held.
// Raises ValueError for a buffer of more than one dimension and TypeError for
// a str or a non-numeric item.
void read_samples(py::handle obj, const char* function, SampleSink sink);

// A writable one-dimensional contiguous float32 buffer, held while in scope.
class WritableSamples {
 public:
  WritableSamples(py::handle obj, const char* function);
  ~WritableSamples();
  WritableSamples(const WritableSamples&) = delete;
  WritableSamples& operator=(const WritableSamples&) = delete;

  std::span<float> samples() const { return {static_cast<float*>(view_.buf), std::size_t(view_.shape[0])}; }

 private:
  Py_buffer view_{};
};

}  // namespace vorn::python
