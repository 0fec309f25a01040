// The Python boundary of the error model: every library error becomes VornError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/error.hpp"
#include "common/result.hpp"

namespace vorn::python {

namespace py = pybind11;

// The one exception type ("vorn_voice.PyVornError"), created once per process.
py::handle vorn_error_type();

[[noreturn]] void raise_vorn_error(const std::string& message);

template <DisplayError E>
[[noreturn]] void to_python_error(const E& error) {
  raise_vorn_error(std::string(error.message()));
}

template <class T, class E>
T unwrap(Result<T, E>&& result) {
  if (!result.ok()) to_python_error(result.error());
  return std::move(result).value();
}

// The error kinds that the Python-facing layer itself reports.
struct VornError {
  enum class Kind {
    Token,
    Crypto,
    InvalidGatewayUrl,
    InvalidAuthorization,
    InvalidChannel,
    CipherAlreadyBound,
    PoolStartFailed,
    PoolShutDown,
    RoomClosed,
    JoinFailed,
    InvalidRpcFormat,
    RpcConversion,
  };
  Kind kind;
  std::string inner;  // the nested error's display text, where the kind carries one

  std::string message() const;
};

}  // namespace vorn::python
