// JSON values to Python objects: objects become dicts (in key order), arrays
// lists, null None.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::python {

namespace py = pybind11;

// Recurses once per nested array or object, so nesting depth is bounded only by the stack. Binary
// values become bytes, and discarded values become None.
template <class Json>
py::object to_python(const Json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return py::none();
    case T::boolean: return py::bool_(j.template get<bool>());
    // Signed and unsigned integers are read separately, so a value above 2^63-1 keeps its exact
    // value as a Python int.
    case T::number_integer: return py::int_(j.template get<std::int64_t>());
    case T::number_unsigned: return py::int_(j.template get<std::uint64_t>());
    case T::number_float: return py::float_(j.template get<double>());
    case T::string: return py::str(j.template get_ref<const std::string&>());
    case T::binary: {
      const auto& b = j.get_binary();
      return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case T::array: {
      py::list out(j.size());
      std::size_t i = 0;
      for (const auto& item : j) out[i++] = to_python(item);
      return out;
    }
    case T::object: {
      py::dict out;
      // items() walks the container in its own order, so an ordered_json object keeps its
      // insertion order in the dict.
      for (const auto& [key, value] : j.items()) out[py::str(key)] = to_python(value);
      return out;
    }
  }
  // Reached only for a type value outside the listed cases.
  return py::none();
}

}  // namespace vorn::python
