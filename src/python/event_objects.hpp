// Room events and status changes as the Python values a room's event stream
// yields. With the GIL.
//
// A map becomes a dict in its key order (a repeated key stays where it came
// first, with its last value), an array a list; integers, floats, strings,
// nil and booleans their Python counterparts. Binary values become lists of
// byte numbers, extension values [type, [bytes...]]. A map key that is not a
// string becomes its JSON text (client::JsonTextWriter). Non-finite floats
// become None; a float that is integral stays a float, and a 32-bit float
// the double its shortest text reads as. Invalid UTF-8 in strings (map keys
// too) is replaced by U+FFFD, once per invalid sequence. Any depth is built
// without recursion.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "client/room.hpp"
#include "client/room_events.hpp"

namespace vorn::python {

namespace py = pybind11;

// Raises VornError when Python cannot build the values.
py::object event_object(const client::RoomEvent& event);

// {"RoomStatusChanged": {"message": message, "status": "joining" | "joined" | "closed"}}
py::object status_object(client::RoomStatus status, std::string_view message);

}  // namespace vorn::python
