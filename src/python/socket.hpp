// The Python handles of peer sockets.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "client/socket.hpp"
#include "python/room_sink.hpp"

namespace vorn::python {

namespace py = pybind11;

// VornSocket: a share of the socket handle.
struct PySocket {
  std::shared_ptr<client::Socket> socket;
};

// A new VornSocketStream over a room's socket messages.
py::object socket_stream(const std::shared_ptr<SocketChannel>& channel);

}  // namespace vorn::python
