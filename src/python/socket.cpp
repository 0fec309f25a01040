// VornSocket, VornSocketInfo, VornSocketMessage, VornSocketStream and VornSocketType.
#include "python/socket.hpp"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <string>

#include "python/binding.hpp"
#include "python/error.hpp"
#include "python/int_enum.hpp"
#include "python/registry.hpp"

namespace vorn::python {
namespace {

// Holds a copy of the socket's information taken when `info` is read, so every property of a
// VornSocketInfo reports that moment and does not follow later changes to the socket.
struct SocketInfo {
  client::SocketInformation info;
};

// Shares ownership of the room's socket channel, so the channel stays alive as long as Python
// holds the iterator.
struct SocketStream {
  std::shared_ptr<SocketChannel> channel;
};

constexpr const char* kSocketDoc = R"doc(A socket to one remote peer.

Sockets are bound to the connection they were opened on. After a reconnect, sending fails and
a new socket has to be created.)doc";

constexpr const char* kSendDoc = R"doc(Send a message to the remote peer.

Raises:
    VornError: If the message is too large for the socket or the socket is closed
)doc";

constexpr const char* kCloseDoc = R"doc(Shut down the sending side. Queued messages still go out, and the remote peer can keep
sending.)doc";

constexpr const char* kMessageDoc = R"doc(A message received on a socket.

The first message on a socket the remote peer opened is also how that socket shows up.)doc";

// Calls information() each time, so the repr reflects the socket's state now. The kind is printed
// as its integer value rather than an enum name, and inbound as lowercase true or false.
std::string socket_repr(const PySocket& s) {
  const client::SocketInformation info = s.socket->information();
  return fmt::format("VornSocket(id={}, remote_peer_id={}, kind={}, inbound={})", s.socket->id(),
                     s.socket->remote_peer_id(), static_cast<int>(info.kind), info.inbound ? "true" : "false");
}

}  // namespace

void register_socket(py::module_& m) {
  py::class_<PySocket> cls(m, "VornSocket", kSocketDoc);
  unqualify(cls);
  cls.def_property_readonly(
      "id", [](const PySocket& s) { return s.socket->id(); }, "Identifier of the socket, stable for its lifetime.");
  cls.def_property_readonly(
      "remote_peer_id", [](const PySocket& s) { return s.socket->remote_peer_id(); }, "The peer on the other end.");
  cls.def_property_readonly(
      "info", [](const PySocket& s) { return SocketInfo{s.socket->information()}; }, "Current state of the socket.");
  cls.def(
      "send",
      [](const PySocket& s, const py::bytes& data) {
        // The pointer and length are read while the GIL is still held, because
        // PyBytes_AsStringAndSize is a Python C API call. It fails only when `data` is not a bytes
        // object, and the pending Python error is then rethrown.
        char* buffer = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) throw py::error_already_set();
        Status<client::SocketError> sent;
        {
          // The bytes object is immutable and held by the caller's frame.
          py::gil_scoped_release release;
          // The span points into the bytes object's own storage, so the payload is not copied
          // before send() is called.
          sent = s.socket->send({reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length)});
        }
        // A failed send becomes a VornError only after the release scope has ended and the GIL is
        // held again.
        if (!sent.ok()) raise_vorn_error(sent.error().message());
      },
      py::arg("data"), signed_doc("send", "($self, data)", kSendDoc).c_str());
  cls.def(
      "close", [](const PySocket& s) { s.socket->close(); }, signed_doc("close", "($self)", kCloseDoc).c_str());
  cls.def("__repr__", &socket_repr);
}

void register_socket_info(py::module_& m) {
  py::class_<SocketInfo> cls(m, "VornSocketInfo", "Snapshot of a socket's state");
  unqualify(cls);
  cls.def_property_readonly(
      "kind", [](const SocketInfo& i) { return shared_member(i.info.kind); }, "Delivery guarantee");
  cls.def_property_readonly(
      "is_inbound", [](const SocketInfo& i) { return i.info.inbound; }, "Whether the remote peer opened this socket");
  cls.def_property_readonly(
      "remote_peer_id", [](const SocketInfo& i) { return i.info.remote_peer_id; }, "The peer on the other end");
  cls.def_property_readonly(
      "priority", [](const SocketInfo& i) { return i.info.priority; }, "Priority the socket was opened with");
  cls.def_property_readonly(
      "label", [](const SocketInfo& i) { return i.info.label; },
      "Application-defined label the socket was opened with");
  cls.def_property_readonly(
      "unsent_bytes", [](const SocketInfo& i) { return i.info.unsent_bytes; }, "Bytes queued but not yet transmitted");
}

void register_socket_message(py::module_& m) {
  py::class_<SocketItem> cls(m, "VornSocketMessage", kMessageDoc);
  unqualify(cls);
  // Each access wraps the message's shared socket handle in a new PySocket. Every VornSocket
  // obtained from messages on one socket therefore shares the same underlying socket.
  cls.def_property_readonly(
      "socket", [](const SocketItem& item) { return PySocket{item.socket}; }, "The socket the message arrived on");
  cls.def_property_readonly(
      "data",
      [](const SocketItem& item) {
        // Copies the payload into a new Python bytes object on every access to `data`.
        return py::bytes(reinterpret_cast<const char*>(item.message.data()), item.message.size());
      },
      "The message payload.");
  cls.def("__repr__", [](const SocketItem& item) {
    return fmt::format("VornSocketMessage(socket_id={}, peer_id={}, len={})", item.socket->id(),
                       item.socket->remote_peer_id(), item.message.size());
  });
}

void register_socket_stream(py::module_& m) {
  py::class_<SocketStream> cls(m, "VornSocketStream", "Async iterator over incoming socket messages.");
  unqualify(cls);
  // __aiter__ returns the stream itself, as an async iterator must. Each __anext__ hands back
  // whatever the channel's next() returns.
  cls.def(
      "__aiter__", [](py::object self) { return self; }, signed_doc("__aiter__", "($self)", "").c_str());
  cls.def(
      "__anext__", [](const SocketStream& self) { return self.channel->next(); },
      signed_doc("__anext__", "($self)", "").c_str());
}

// Looks the class up by its attribute name on the module, so register_socket_stream must run
// before this.
void install_socket_stream_slot(py::module_& m) { install_anext_slot<SocketStream>(m.attr("VornSocketStream")); }

void register_socket_type(py::module_& m) {
  // Exposes the two client::SocketKind values as integer enum members. Reliable and Unreliable
  // compare equal to the underlying enum values.
  auto cls = int_enum<client::SocketKind>(
      m, "VornSocketType", "Delivery guarantee of a socket.",
      {{"Reliable", client::SocketKind::Reliable, "Ordered and retransmitted, carried over a QUIC stream"},
       {"Unreliable", client::SocketKind::Unreliable, "Fire and forget, carried in datagrams"}});
  unqualify(cls);
}

py::object socket_stream(const std::shared_ptr<SocketChannel>& channel) {
  // py::cast succeeds only after VornSocketStream has been registered. The new object shares
  // `channel` with the caller.
  return py::cast(SocketStream{channel});
}

}  // namespace vorn::python
