// Python objects to JSON values and the integer reads of the room API, with
// the interpreter's own exception types for what cannot be converted. Dicts
// keep the order of their keys.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include <nlohmann/json.hpp>

namespace vorn::python {

namespace py = pybind11;

// None, bool, int (64-bit signed or unsigned), float, str, bytes-like (an
// array of byte numbers), dicts with str keys (objects), lists and tuples
// (arrays). Anything else raises TypeError; an int beyond 64 bits
// OverflowError; nesting deeper than kMaxPythonJsonDepth (or a container that
// holds itself) ValueError.
inline constexpr std::size_t kMaxPythonJsonDepth = 1024;
nlohmann::ordered_json json_from_python(py::handle value);

// An int in 0..2^32-1 / 0..2^64-1; TypeError for a non-int, OverflowError out
// of range.
std::uint32_t read_u32(py::handle value);
std::uint64_t read_u64(py::handle value);

}  // namespace vorn::python
