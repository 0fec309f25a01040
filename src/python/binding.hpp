// Small helpers shared by the class bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorn::python {

namespace py = pybind11;

// Builds a docstring whose first line CPython reads as __text_signature__:
// "name(sig)\n--\n\n" followed by the documentation.
inline std::string signed_doc(const char* name, const char* sig, const char* doc) {
  std::string out(name);
  out += sig;
  out += "\n--\n\n";
  out += doc;
  return out;
}

// Classes are exposed without a module qualifier.
inline void unqualify(py::handle cls) { cls.attr("__module__") = py::str("builtins"); }

}  // namespace vorn::python
