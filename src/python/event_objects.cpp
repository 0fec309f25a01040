#include "python/event_objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/small_stack.hpp"
#include "common/utf8.hpp"
#include "python/error.hpp"

namespace vorn::python {
namespace {

py::object owned(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

py::object text(std::string_view s) {
  if (valid_utf8(s)) return owned(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
  const std::string replaced = replace_invalid_utf8(s);
  return owned(PyUnicode_DecodeUTF8(replaced.data(), static_cast<Py_ssize_t>(replaced.size()), nullptr));
}

// Map keys repeat from event to event: short ASCII ones are kept, one per
// slot of a small table (strong references held for the life of the
// process), and handed out again with their hash already computed.
class KeyCache {
 public:
  static py::object key(std::string_view s) {
    if (s.size() > kMaxLength) return text(s);
    PyObject*& slot = slots()[slot_of(s)];
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == s.size() &&
        std::memcmp(PyUnicode_DATA(slot), s.data(), s.size()) == 0)
      return py::reinterpret_borrow<py::object>(slot);
    py::object made = text(s);
    if (PyUnicode_IS_ASCII(made.ptr())) {
      if (PyObject_Hash(made.ptr()) == -1) throw py::error_already_set();
      Py_XDECREF(slot);
      slot = made.inc_ref().ptr();
    }
    return made;
  }

 private:
  static constexpr std::size_t kMaxLength = 32;
  static constexpr std::size_t kSlots = 256;

  static std::size_t slot_of(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h % kSlots;
  }
  static std::array<PyObject*, kSlots>& slots() {
    static auto* table = new std::array<PyObject*, kSlots>{};
    return *table;
  }
};

py::object byte_list(std::span<const std::uint8_t> bytes) {
  py::object list = owned(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), owned(PyLong_FromLong(bytes[i])).release().ptr());
  return list;
}

// A float as its JSON text reads back: the text of a 32-bit float is its
// shortest form, which names a double of its own (0.1f reads as 0.1).
py::object real(double x) { return std::isfinite(x) ? owned(PyFloat_FromDouble(x)) : py::none(); }

py::object real(float x) {
  if (!std::isfinite(x)) return py::none();
  char buf[64];
  const auto written = fmt::format_to_n(buf, sizeof buf, "{}", x);
  const char* end = buf + std::min(written.size, sizeof buf);
  double widened = x;
  std::from_chars(buf, end, widened);
  return owned(PyFloat_FromDouble(widened));
}

// Python values built from the parts of one value. A map key that is not a
// string goes to a JSON text writer until it is complete, and its text is the
// key.
class PythonBuilder final : public client::ValueVisitor {
 public:
  bool nil() override {
    return part(false, [](auto& w) { return w.nil(); }, [&] { return put(py::none()); });
  }
  bool boolean(bool v) override {
    return part(false, [&](auto& w) { return w.boolean(v); }, [&] { return put(py::bool_(v)); });
  }
  bool integer(std::uint64_t v) override {
    return part(false, [&](auto& w) { return w.integer(v); },
                [&] { return put(owned(PyLong_FromUnsignedLongLong(v))); });
  }
  bool integer(std::int64_t v) override {
    return part(false, [&](auto& w) { return w.integer(v); }, [&] { return put(owned(PyLong_FromLongLong(v))); });
  }
  bool real(float v) override {
    return part(false, [&](auto& w) { return w.real(v); }, [&] { return put(python::real(v)); });
  }
  bool real(double v) override {
    return part(false, [&](auto& w) { return w.real(v); }, [&] { return put(python::real(v)); });
  }
  bool string(std::string_view v) override {
    return part(true, [&](auto& w) { return w.string(v); },
                [&] { return put(at_key() ? KeyCache::key(v) : text(v)); });
  }
  bool binary(std::span<const std::uint8_t> v) override {
    return part(false, [&](auto& w) { return w.binary(v); }, [&] { return put(byte_list(v)); });
  }
  bool ext(std::int8_t type, std::span<const std::uint8_t> data) override {
    return part(false, [&](auto& w) { return w.ext(type, data); }, [&] {
      py::object pair = owned(PyList_New(2));
      PyList_SET_ITEM(pair.ptr(), 0, owned(PyLong_FromLong(type)).release().ptr());
      PyList_SET_ITEM(pair.ptr(), 1, byte_list(data).release().ptr());
      return put(std::move(pair));
    });
  }
  bool begin_array(std::size_t size) override {
    return part(false, [&](auto& w) { return w.begin_array(size); }, [&] {
      open_.push_back(Frame{owned(PyList_New(0)), false, {}});
      return true;
    });
  }
  bool begin_map(std::size_t size) override {
    return part(false, [&](auto& w) { return w.begin_map(size); }, [&] {
      open_.push_back(Frame{owned(PyDict_New()), true, {}});
      return true;
    });
  }
  bool end() override {
    if (key_) return to_key([](auto& w) { return w.end(); });
    if (open_.empty() || open_.back().key) return false;
    py::object done = std::move(open_.back().container);
    open_.pop_back();
    return put(std::move(done));
  }

  // The value built; nullopt when the parts did not make one.
  std::optional<py::object> finish() && {
    if (!root_ || !open_.empty() || key_) return std::nullopt;
    return std::move(*root_);
  }

 private:
  struct Frame {
    py::object container;
    bool is_dict = false;
    py::object key;  // dict: the key the next value goes under, once read
  };

  bool at_key() const { return !open_.empty() && open_.back().is_dict && !open_.back().key; }

  // One part of a value: written into the key being built (a key that is not
  // a string starts one), or built here.
  template <class Write, class Build>
  bool part(bool is_string, Write&& write, Build&& build) {
    if (!key_ && at_key() && !is_string) key_.emplace(&key_text_, true);
    return key_ ? to_key(write) : build();
  }

  template <class Write>
  bool to_key(Write&& write) {
    if (!write(*key_)) return false;
    if (!key_->complete()) return true;
    key_.reset();
    const std::string key = std::move(key_text_);
    key_text_.clear();
    return put(text(key));
  }

  // A complete value: the root, an item, a dict's key or its value.
  bool put(py::object v) {
    if (open_.empty()) {
      if (root_) return false;
      root_ = std::move(v);
      return true;
    }
    Frame& top = open_.back();
    if (!top.is_dict) {
      if (PyList_Append(top.container.ptr(), v.ptr()) != 0) throw py::error_already_set();
    } else if (!top.key) {
      top.key = std::move(v);
    } else {
      if (PyDict_SetItem(top.container.ptr(), top.key.ptr(), v.ptr()) != 0) throw py::error_already_set();
      top.key = py::object();
    }
    return true;
  }

  SmallStack<Frame, 8> open_;
  std::optional<py::object> root_;
  std::optional<client::JsonTextWriter> key_;
  std::string key_text_;
};

}  // namespace

py::object event_object(const client::RoomEvent& event) {
  std::optional<py::object> built;
  try {
    PythonBuilder builder;
    if (client::visit_room_event(event, builder)) built = std::move(builder).finish();
  } catch (py::error_already_set& e) {
    raise_vorn_error(VornError{VornError::Kind::RpcConversion, e.what()}.message());
  }
  if (!built) raise_vorn_error(VornError{VornError::Kind::RpcConversion, "not expressible as JSON"}.message());
  return std::move(*built);
}

py::object status_object(client::RoomStatus status, std::string_view message) {
  py::dict body;
  body["message"] = text(message);
  body["status"] = py::str(std::string(client::room_status_text(status)));
  py::dict event;
  event["RoomStatusChanged"] = std::move(body);
  return event;
}

}  // namespace vorn::python
