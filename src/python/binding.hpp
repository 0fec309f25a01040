// Small helpers shared by the class bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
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

// The async-iterator slot of a stream class whose C++ type `Stream` has a
// `channel` with next(): `async for` and anext() take the next awaitable
// without the method call that an explicit __anext__() goes through.
template <class Stream>
PyObject* anext_slot(PyObject* self) {
  try {
    return py::handle(self).cast<const Stream&>().channel->next().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Installs anext_slot<Stream> on `cls`. After the class's attributes are
// final: setting __anext__ resets the slot to the method call.
template <class Stream>
void install_anext_slot(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (type->tp_as_async == nullptr) throw std::runtime_error("a stream class without async slots");
  type->tp_as_async->am_anext = &anext_slot<Stream>;
  PyType_Modified(type);
}

// Classes are exposed without a module qualifier.
inline void unqualify(py::handle cls) { cls.attr("__module__") = py::str("builtins"); }

}  // namespace vorn::python
