// Reading the raw arguments of a call that carries credentials.
//
// pybind11's own TypeError for a call it cannot match repeats every argument
// ("Invoked with: ..."), which would put a token into the exception text.
// Functions taking secrets read py::args / py::kwargs with this instead; its
// errors use the interpreter's wording and never show a value.
#pragma once

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>

namespace vorn::python {

namespace py = pybind11;

// The N parameters of `function` by position or keyword; the first `required`
// of them must be given, the others default to None.
template <std::size_t N>
std::array<py::object, N> read_arguments(const char* function, const std::array<const char*, N>& names,
                                         std::size_t required, const py::args& args, const py::kwargs& kwargs) {
  std::array<py::object, N> out;
  if (args.size() > N) {
    throw py::type_error(fmt::format("{}() takes at most {} positional arguments ({} given)", function, N,
                                     args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) out[i] = args[i];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    std::size_t i = 0;
    while (i < N && key != names[i]) ++i;
    if (i == N) throw py::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", function, key));
    if (out[i]) throw py::type_error(fmt::format("{}() got multiple values for argument '{}'", function, key));
    out[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (out[i]) continue;
    if (i < required)
      throw py::type_error(fmt::format("{}() missing required argument '{}' (pos {})", function, names[i], i + 1));
    out[i] = py::none();
  }
  return out;
}

}  // namespace vorn::python
