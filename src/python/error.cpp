/*
 * Creates the module's one Python exception type on first use and raises it with a message, and
 * turns each VornError kind into its display text. raise_vorn_error goes through vorn_error_type,
 * so every raise uses the same type object.
 */
#include "python/error.hpp"

namespace vorn::python {

py::handle vorn_error_type() {
  // Created on first use and kept for the life of the process, so every import
  // and every raise shares one type object.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewException("vorn_voice.PyVornError", PyExc_Exception, nullptr);
    // If creation fails, the static stays uninitialised because the lambda threw, so the next call
    // tries again.
    if (t == nullptr) throw py::error_already_set();
    return t;
  }();
  return type;
}

void raise_vorn_error(const std::string& message) {
  py::str text(message);
  // PyErr_SetObject takes its own reference, so text can release its string when the throw unwinds
  // it.
  PyErr_SetObject(vorn_error_type().ptr(), text.ptr());
  throw py::error_already_set();
}

std::string VornError::message() const {
  switch (kind) {
    case Kind::Token:
    case Kind::Crypto:
      // These kinds pass the nested error's text through unchanged, with no prefix.
      return inner;
    case Kind::InvalidGatewayUrl: return "invalid gateway URL: " + inner;
    case Kind::InvalidAuthorization: return "invalid authorization: " + inner;
    case Kind::InvalidChannel: return "invalid channel; must be in range 0..=63";
    case Kind::CipherAlreadyBound: return "cipher is already bound to another room";
    case Kind::PoolStartFailed: return "failed to start connection pool: " + inner;
    case Kind::PoolShutDown: return "connection pool has been shut down";
    case Kind::RoomClosed: return "room has been closed";
    case Kind::JoinFailed: return "failed to join room: " + inner;
    case Kind::InvalidRpcFormat: return "invalid rpc format: " + inner;
    case Kind::RpcConversion: return "failed to pythonize rpc: " + inner;
  }
  // Reached only for a kind value outside the listed enumerators.
  return inner;
}

}  // namespace vorn::python
