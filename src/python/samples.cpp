/*
 * Reads Python sample data into spans of floats passed to a SampleSink, at most 1024 floats per
 * call on the fallback paths. One-dimensional float32 and float64 buffers take a fast path with
 * the GIL released, and contiguous float32 is passed on with no copy. Any other input is read
 * through the sequence protocol, one number at a time. WritableSamples holds a writable buffer and
 * accepts it only if it is one-dimensional, contiguous float32; otherwise it releases the buffer
 * and raises.
 */
#include "python/samples.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace vorn::python {

namespace {

constexpr std::size_t kChunk = 1024;

// The item type of a one-item struct format in native byte order, else 0.
char native_format(const char* format) {
  // The buffer protocol treats a missing format as unsigned bytes.
  if (format == nullptr) return 'B';
  // "@" and "=" are skipped, and "<" only on a little-endian host. So "<f" gives 'f' here, while
  // ">f" and "2f" keep two characters and give 0.
  if (*format == '@' || *format == '=' || (*format == '<' && std::endian::native == std::endian::little)) ++format;
  return (format[0] != 0 && format[1] == 0) ? format[0] : 0;
}

// Converts `n` items `stride` bytes apart into floats, a stack chunk at a time.
template <class T>
void convert(const char* base, std::size_t n, Py_ssize_t stride, SampleSink sink) {
  float chunk[kChunk];
  for (std::size_t i = 0; i < n;) {
    // With n = 2500, the sink is called with 1024, 1024 and then 452 floats.
    const std::size_t m = std::min(kChunk, n - i);
    for (std::size_t k = 0; k < m; ++k) {
      T v;
      // memcpy reads each item at any alignment; the signed stride lets negative strides step
      // backwards from base.
      std::memcpy(&v, base + static_cast<Py_ssize_t>(i + k) * stride, sizeof v);
      chunk[k] = static_cast<float>(v);
    }
    sink(std::span<const float>(chunk, m));
    i += m;
  }
}

class BufferView {
 public:
  // False when `obj` cannot export a buffer with these flags (the error is cleared).
  bool get(py::handle obj, int flags) {
    held_ = PyObject_GetBuffer(obj.ptr(), &view_, flags) == 0;
    if (!held_) PyErr_Clear();
    return held_;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& operator*() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Returns true when `view` was consumed.
bool read_buffer(const Py_buffer& view, const char* function, SampleSink sink) {
  if (view.ndim != 1)
    throw py::value_error(fmt::format("{}(): samples must be one-dimensional, not {}-dimensional", function, view.ndim));
  const char format = native_format(view.format);
  const auto* base = static_cast<const char*>(view.buf);
  const auto n = static_cast<std::size_t>(view.shape[0]);
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  // Contiguous float32 goes straight to the sink with no copy; strided float32 and all float64 are
  // converted in chunks. Any other format returns false, so the caller falls back to the sequence
  // path.
  if (format == 'f' && view.itemsize == 4) {
    // The sink runs without the GIL on both fast paths.
    py::gil_scoped_release nogil;
    if (stride == 4) {
      sink(std::span<const float>(reinterpret_cast<const float*>(base), n));
    } else {
      convert<float>(base, n, stride, sink);
    }
    return true;
  }
  if (format == 'd' && view.itemsize == 8) {
    py::gil_scoped_release nogil;
    convert<double>(base, n, stride, sink);
    return true;
  }
  return false;
}

}  // namespace

void read_samples(py::handle obj, const char* function, SampleSink sink) {
  // A str is a sequence, so it is rejected first to give a clear message instead of a failure on
  // its first item.
  if (PyUnicode_Check(obj.ptr()))
    throw py::type_error(fmt::format("{}(): samples must be a sequence of numbers, not str", function));
  if (PyObject_CheckBuffer(obj.ptr())) {
    BufferView view;
    // A buffer that cannot be exported or has an unsupported format falls through to the sequence
    // path. For example, bytes has format 'B', so its items are read as ints and converted to
    // floats. A buffer that is not one-dimensional raises instead.
    if (view.get(obj, PyBUF_FORMAT | PyBUF_STRIDES) && read_buffer(*view, function, sink)) return;
  }

  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), ""));
  if (!seq) {
    PyErr_Clear();
    throw py::type_error(
        fmt::format("{}(): samples must be a sequence of numbers, not {}", function, Py_TYPE(obj.ptr())->tp_name));
  }
  float chunk[kChunk];
  std::size_t fill = 0;
  // A number's __float__ may change a list while it is read: the size and the
  // items are read again for every item, and each item is held while converted.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    auto item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    const double v = PyFloat_CheckExact(item.ptr()) ? PyFloat_AS_DOUBLE(item.ptr()) : PyFloat_AsDouble(item.ptr());
    // -1.0 is also a valid sample, so only a set error marks a failed conversion.
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw py::type_error(fmt::format("{}(): samples must be numbers, item {} is {}", function, i,
                                       Py_TYPE(item.ptr())->tp_name));
    }
    chunk[fill++] = static_cast<float>(v);
    if (fill == kChunk) {
      sink(std::span<const float>(chunk, fill));
      fill = 0;
    }
  }
  // Flushes the last partial chunk, so the sink sees every item exactly once.
  if (fill > 0) sink(std::span<const float>(chunk, fill));
}

WritableSamples::WritableSamples(py::handle obj, const char* function) {
  if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    throw py::type_error(fmt::format("{}(): out must be a writable buffer of float32, not {}", function,
                                     Py_TYPE(obj.ptr())->tp_name));
  }
  const char* problem = nullptr;
  if (view_.ndim != 1) {
    problem = "one-dimensional";
  } else if (native_format(view_.format) != 'f' || view_.itemsize != 4) {
    problem = "of float32";
  } else if (view_.strides && view_.strides[0] != 4) {
    problem = "contiguous";
  }
  if (problem) {
    // The view is released here because the destructor does not run when the constructor throws.
    PyBuffer_Release(&view_);
    throw py::value_error(fmt::format("{}(): out must be {}", function, problem));
  }
}

WritableSamples::~WritableSamples() { PyBuffer_Release(&view_); }

}  // namespace vorn::python
