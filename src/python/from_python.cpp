/*
 * Converts Python values to ordered JSON by recursion, with a depth counter guarding against deep
 * or self-containing containers, and reads unsigned ints with range checks. Each failure is raised
 * as the interpreter's own exception type. raise sets a Python error and throws error_already_set,
 * so pybind11 passes that exact exception to the caller.
 */
#include "python/from_python.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace vorn::python {
namespace {

const char* type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void check_int(py::handle value) {
  if (!PyLong_Check(value.ptr()))
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(value)));
}

using Json = nlohmann::ordered_json;

Json convert(py::handle value, std::size_t depth) {
  // Depth grows by one per nested dict, list or tuple, so a list that contains itself raises
  // ValueError once depth passes 1024, instead of exhausting the stack.
  if (depth > kMaxPythonJsonDepth) throw py::value_error("value is nested too deeply to convert to JSON");
  PyObject* o = value.ptr();
  if (o == Py_None) return nullptr;
  // Checked before PyLong_Check because bool is a subclass of int; otherwise True would become 1.
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o)) {
    int overflow = 0;
    // overflow is 0 when the value fits in a long long, 1 above that range and -1 below it.
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<std::int64_t>(v);
    }
    // An int from 2^63 to 2^64-1 still fits as unsigned, so 2**63 becomes the uint64
    // 9223372036854775808. Above that, PyLong_AsUnsignedLongLong raises OverflowError.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<std::uint64_t>(u);
    }
    // Below -2^63, neither JSON integer type can hold the value.
    raise(PyExc_OverflowError, "int too small to convert to JSON");
  }
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyUnicode_Check(o)) return std::string(py::reinterpret_borrow<py::str>(value));
  if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) {
    // A memoryview is copied out through tobytes(). Each byte then becomes a number from 0 to 255,
    // so b'\x01\xff' gives [1, 255].
    std::string bytes = PyMemoryView_Check(o) ? std::string(py::bytes(value.attr("tobytes")()))
                        : PyBytes_Check(o)    ? std::string(py::reinterpret_borrow<py::bytes>(value))
                                              : std::string(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o));
    Json out = Json::array();
    for (unsigned char b : bytes) out.push_back(b);
    return out;
  }
  if (PyDict_Check(o)) {
    Json out = Json::object();
    // A dict's keys are distinct: appended without a search.
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(static_cast<std::size_t>(PyDict_Size(o)));  // growing would copy every member
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      // Non-str keys such as ints raise TypeError rather than being turned into text.
      if (!PyUnicode_Check(item.first.ptr()))
        throw py::type_error(fmt::format("dict keys must be str, not {}", type_name(item.first)));
      std::string key(py::reinterpret_borrow<py::str>(item.first));
      Json converted = convert(item.second, depth + 1);
      members.emplace_back(std::move(key), std::move(converted));
    }
    return out;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Json out = Json::array();
    for (auto item : value) out.push_back(convert(item, depth + 1));
    return out;
  }
  throw py::type_error(fmt::format("'{}' object cannot be converted to JSON", type_name(value)));
}

std::uint64_t read_unsigned(py::handle value, std::uint64_t max, const char* type) {
  check_int(value);
  // Raises OverflowError in the interpreter's wording for negatives and beyond 64 bits.
  const unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  // For u32, max is 2^32-1, so 2**32 raises "int too large to convert to u32".
  if (u > max) raise(PyExc_OverflowError, fmt::format("int too large to convert to {}", type));
  return u;
}

}  // namespace

Json json_from_python(py::handle value) { return convert(value, 0); }

std::uint32_t read_u32(py::handle value) {
  // The narrowing cast cannot lose bits, because read_unsigned has already rejected anything above
  // the u32 maximum.
  return static_cast<std::uint32_t>(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(py::handle value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

}  // namespace vorn::python
