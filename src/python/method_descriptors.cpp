// Turns the instance methods of our classes into real method descriptors.
//
// pybind11 stores its functions as builtins whose __self__ is a capsule and
// wraps instance methods in instancemethod objects, so inspect drops the first
// parameter twice ("sign($self, payload)" shows as "()" on an instance). A
// method descriptor behaves like the methods of built-in types: the class
// attribute shows "(self, payload)", a bound method "(payload)". Each
// descriptor calls the original pybind11 function through a trampoline that
// knows it by slot number.
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "python/registry.hpp"

namespace vorn::python {
namespace {

constexpr std::size_t kSlots = 512;
std::array<PyObject*, kSlots> g_functions{};
std::size_t g_used = 0;

PyObject* call_with_self(PyObject* function, PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* full = PyTuple_New(n + 1);
  if (full == nullptr) return nullptr;
  Py_INCREF(self);
  PyTuple_SET_ITEM(full, 0, self);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(args, i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(full, i + 1, item);
  }
  PyObject* result = PyObject_Call(function, full, kwargs);
  Py_DECREF(full);
  return result;
}

template <std::size_t N>
PyObject* trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_with_self(g_functions[N], self, args, kwargs);
}

template <std::size_t... I>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&trampoline<I>...};
}

constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<kSlots>{});

// The raw docstring of a builtin, signature line included.
const char* raw_doc(PyObject* function) {
  if (!PyCFunction_Check(function)) return nullptr;
  return reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_doc;
}

void convert_class(py::handle cls) {
  py::dict attributes = cls.attr("__dict__");
  for (auto item : attributes) {
    std::string name = py::str(item.first);
    // Special methods too (__aenter__, __anext__, ...), but only those whose
    // docstring carries a "($self" signature: __init__ and pybind11's own
    // special methods have none and stay as they are.
    PyObject* value = item.second.ptr();
    if (!PyInstanceMethod_Check(value)) continue;
    PyObject* function = PyInstanceMethod_GET_FUNCTION(value);
    const char* doc = raw_doc(function);
    if (doc == nullptr || std::strncmp(doc, (name + "($self").c_str(), name.size() + 6) != 0) continue;
    if (g_used == kSlots) throw std::runtime_error("too many methods for method descriptors");

    const std::size_t slot = g_used++;
    Py_INCREF(function);
    g_functions[slot] = function;
    // Lives as long as the process, like the class.
    auto* def = new PyMethodDef{};
    def->ml_name = (new std::string(name))->c_str();
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot]));
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
    def->ml_doc = (new std::string(doc))->c_str();
    py::object descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (!descriptor) throw py::error_already_set();
    py::setattr(cls, name.c_str(), descriptor);
  }
}

}  // namespace

void expose_method_descriptors(py::module_& m) {
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    py::handle value = item.second;
    if (!PyType_Check(value.ptr())) continue;
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value.ptr()),
                         reinterpret_cast<PyTypeObject*>(PyExc_BaseException)))
      continue;
    convert_class(value);
  }
}

}  // namespace vorn::python
