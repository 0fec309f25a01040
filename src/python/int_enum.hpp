// Enumeration classes whose members carry integer values: int() gives the
// value; == and != compare with the same member and with its integer value;
// ordering is not supported (TypeError); repr is "Class.Member".
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace vorn::python {

namespace py = pybind11;

template <class E>
struct IntEnumMember {
  const char* name;
  E value;
  const char* doc = nullptr;
  IntEnumMember(const char* n, E v, const char* d = nullptr) : name(n), value(v), doc(d) {}  // NOLINT
};

template <class E>
py::enum_<E> int_enum(py::handle scope, const char* name, const char* doc,
                      std::initializer_list<IntEnumMember<E>> members) {
  py::enum_<E> cls(scope, name, doc);
  for (const auto& m : members) cls.value(m.name, m.value, m.doc);

  // A member or a plain int (bool excluded) compares by value; anything else
  // is not comparable.
  auto value_of = [](py::handle self, py::handle other, long& out) {
    if (py::type::handle_of(other).is(py::type::handle_of(self)) ||
        (PyLong_Check(other.ptr()) && !PyBool_Check(other.ptr()))) {
      out = PyLong_AsLong(py::int_(py::reinterpret_borrow<py::object>(other)).ptr());
      if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      return true;
    }
    return false;
  };
  cls.attr("__eq__") = py::cpp_function(
      [value_of](py::handle self, py::handle other) -> py::object {
        long v = 0;
        if (!value_of(self, other, v)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(static_cast<long>(py::int_(py::reinterpret_borrow<py::object>(self))) == v);
      },
      py::name("__eq__"), py::is_method(cls), py::arg("other"));
  cls.attr("__ne__") = py::cpp_function(
      [value_of](py::handle self, py::handle other) -> py::object {
        long v = 0;
        if (!value_of(self, other, v)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(static_cast<long>(py::int_(py::reinterpret_borrow<py::object>(self))) != v);
      },
      py::name("__ne__"), py::is_method(cls), py::arg("other"));
  cls.attr("__hash__") = py::cpp_function(
      [](py::handle self) { return static_cast<long>(py::int_(py::reinterpret_borrow<py::object>(self))); },
      py::name("__hash__"), py::is_method(cls));
  cls.attr("__repr__") = py::cpp_function(
      [](py::handle self) {
        return py::str("{}.{}").format(py::type::handle_of(self).attr("__name__"), self.attr("name"));
      },
      py::name("__repr__"), py::is_method(cls));
  return cls;
}

// The class attribute for `value`: the member object shared by every use,
// where py::cast would make a new instance each time.
template <class E>
py::object shared_member(E value) {
  py::object fresh = py::cast(value);
  return fresh.get_type().attr(fresh.attr("name"));
}

}  // namespace vorn::python
