// VornRoom, VornConnectionStats, VornDatagram, VornDatagramStream and VornRpcStream.
#include "python/room.hpp"

#include <pybind11/stl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/room_records.hpp"
#include "common/byte_writer.hpp"
#include "common/msgpack.hpp"
#include "python/binding.hpp"
#include "python/error.hpp"
#include "python/from_python.hpp"
#include "python/json.hpp"
#include "python/registry.hpp"
#include "python/socket.hpp"
#include "transport/quic_connection.hpp"
#include "transport/webtransport.hpp"
#include "wire/datagram.hpp"

namespace vorn::python {

// Exposes one client::Room to Python as VornRoom, along with value types for connection statistics
// and received datagrams, and async iterator types over the room's channels. Room methods forward
// to client::Room and drop the GIL around calls into the room. Commands from send_rpc and
// set_channel_masks pass through queue_command, which serializes them to JSON text and parses that
// back into a client::Call before the room gets it. Incoming data is read through stream objects
// that share the channels filled by the room's sink. register_datagram_stream and
// register_rpc_stream must run before install_room_stream_slots, which looks their classes up by
// name.
PyRoom::~PyRoom() {
  if (room_) room_->close();
}

namespace {

// A plain snapshot of the connection counters, copied out by room_stats so Python reads values
// that no longer change; udp_tx_loss and rtt come from accessor methods rather than raw fields.
struct ConnectionStats {
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  double udp_tx_loss = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  double rtt = 0;  // milliseconds
};

// Each call to rpcs() or datagrams() builds one of these around the room's shared channel, so the
// channel stays alive as long as a Python iterator holds it, even after the VornRoom object is
// gone.
struct RpcStream {
  std::shared_ptr<EventChannel> channel;
};

struct DatagramStream {
  std::shared_ptr<DatagramChannel> channel;
};

// A contiguous read-only view of a bytes-like object, released with the object.
class BufferView {
 public:
  // PyBUF_SIMPLE asks for a single contiguous run of bytes; an object that cannot provide one
  // leaves a Python error set, and that error is rethrown unchanged.
  explicit BufferView(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  // Copying is deleted so the buffer is released exactly once, by its only owner.
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// The view keeps the buffer held while the GIL is released, so the bytes stay valid while the room
// reads them without the lock. Seal failures go to to_python_error as a VornError of kind Crypto;
// any other failure goes to raise_vorn_error with its message.
void send_datagram(const PyRoom& self, py::handle data) {
  BufferView view(data);
  Status<client::DatagramSendError> sent;
  {
    py::gil_scoped_release release;
    sent = self.room()->send_datagram(view.bytes());
  }
  if (sent.ok()) return;
  if (sent.error().kind == client::DatagramSendError::Kind::Seal)
    to_python_error(VornError{VornError::Kind::Crypto, sent.error().message()});
  raise_vorn_error(sent.error().message());
}

constexpr const char* kCreateSocketDoc = R"doc(Open a socket to a peer for arbitrary data.

Sockets live on the room's connection; after a reconnect they are closed and have to be
created again. The remote peer sees the socket once the first message arrives, as an
`VornSocketMessage` on its `sockets()` stream.

Args:
    remote_peer_id: The peer to talk to
    kind: Reliable (ordered, retransmitted) or Unreliable (default: Reliable)
    priority: Scheduling priority relative to other sockets (default: 0)
    label: Application-defined tag visible to the remote peer (default: 0)
)doc";

PySocket create_socket(PyRoom& self, std::uint32_t remote_peer_id, py::handle kind_arg, std::int32_t priority,
                       std::int32_t label) {
  // The default is given as None: VornSocketType is registered after VornRoom.
  client::SocketKind kind = client::SocketKind::Reliable;
  if (!kind_arg.is_none()) {
    try {
      kind = kind_arg.cast<client::SocketKind>();
    } catch (const py::cast_error&) {
      throw py::type_error(std::string("create_socket(): argument 'kind' must be VornSocketType, not ") +
                           Py_TYPE(kind_arg.ptr())->tp_name);
    }
  }
  // The number is taken before the room is asked, so a failed creation still uses one up. Once the
  // counter passes 0xFFFFF, or wraps to 0 after 2^32 calls, every later call raises here without
  // reaching the room.
  const std::uint32_t number = self.take_socket_number();
  if (number == 0 || number > 0xFFFFF) raise_vorn_error("no socket ports left on this room");
  // Starts as a placeholder error so it can be declared outside the block that releases the GIL
  // and assigned inside it.
  Result<std::shared_ptr<client::Socket>, client::SocketCreateError> created = err(client::SocketCreateError{});
  {
    py::gil_scoped_release release;
    created = kind == client::SocketKind::Reliable
                  ? self.room()->create_reliable_socket(remote_peer_id, number, priority, label)
                  : self.room()->create_unreliable_socket(remote_peer_id, number, priority, label);
  }
  // Failures are mapped by kind; any kind not named here is reported as the room not being
  // connected.
  if (!created.ok()) {
    if (created.error().kind == client::SocketCreateError::Kind::NumberOutOfRange)
      raise_vorn_error("no socket ports left on this room");
    if (created.error().kind == client::SocketCreateError::Kind::NegativeHeader)
      raise_vorn_error("priority and label of an unreliable socket must not be negative");
    raise_vorn_error("failed to create socket; the room is not connected");
  }
  return PySocket{std::move(created).value()};
}

std::string datagram_repr(const ReceivedDatagram& d) {
  // For peer 7, ssrc 2, mask 3 and 160 bytes this gives VornDatagram(peer_id=7, ssrc_id=2,
  // channel_mask=0x3, len=160).
  return fmt::format("VornDatagram(peer_id={}, ssrc_id={}, channel_mask={:#x}, len={})", d.peer_id, d.ssrc_id,
                     d.channel_mask, d.data.size());
}

// Queues one command given as a JSON value, read here: a value that is no
// command raises instead of reaching the room.
void queue_command(client::Room& room, const nlohmann::ordered_json& command) {
  std::string text;
  try {
    // dump() throws for a value it cannot serialize, such as a string that is not valid UTF-8;
    // that case goes to to_python_error as InvalidRpcFormat, the same as a parse failure.
    text = command.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    to_python_error(VornError{VornError::Kind::InvalidRpcFormat, e.what()});
  }
  // Held in an optional so it can be filled inside the block without the GIL; the text is parsed
  // into a Call there, and no Python object is touched.
  std::optional<Result<client::Call, JsonError>> call;
  {
    py::gil_scoped_release release;
    call.emplace(client::Call::parse_json(text));
  }
  if (!call->ok()) to_python_error(VornError{VornError::Kind::InvalidRpcFormat, call->error().message()});
  // Only a command that parsed successfully is passed to the room.
  room.send_call(std::move(*call).value());
}

// Python gets None when the room has no session writer. The counters are copied without the GIL
// while the writer is held, so the writer cannot go away in the middle of the read.
std::optional<ConnectionStats> room_stats(const PyRoom& self) {
  std::shared_ptr<client::SessionWriter> writer;
  quic::ConnectionStats s;
  {
    py::gil_scoped_release release;
    writer = self.room()->session_writer();
    if (writer) s = writer->connection_stats();
  }
  if (!writer) return std::nullopt;
  return ConnectionStats{s.udp_tx_datagrams, s.udp_tx_bytes, s.udp_tx_loss(), s.udp_rx_datagrams,
                         s.udp_rx_bytes,     s.cwnd,         s.congestion_events, s.rtt_ms()};
}

py::dict room_dump(const PyRoom& self) {
  const client::Room& room = *self.room();
  // The hello is converted to JSON first so the token can be replaced before anything reaches
  // Python; every other field is copied as it is.
  client::Json hello = room.hello().to_json();
  if (hello.contains("token")) hello["token"] = "<redacted>";
  const auto& gateway = room.gateway_url();
  const auto own = room.own_peer_id();
  const auto server = room.server_address();

  py::dict out;
  // Reports only whether a cipher is bound, not its state.
  out["cipher"] = self.cipher() != nullptr;
  out["gateway"] = gateway ? py::object(py::str(gateway->to_string())) : py::object(py::none());
  out["hello"] = to_python(hello);
  out["id"] = room.reference_id();
  out["is_closed"] = room.is_closed();
  out["join"] = join_result_text(self.channels().join->get());
  out["own_peer_id"] = own ? py::object(py::int_(*own)) : py::object(py::none());
  out["server_address"] = server ? py::object(py::str(*server)) : py::object(py::none());
  return out;
}

constexpr const char* kRoomDoc = R"doc(VORN room for voice chat communication.

Receive events using separate streams:
    ```python
    async def receive_datagrams():
        async for datagram in room.datagrams():
            decoders[datagram.peer_id].push(datagram.data)

    async def receive_rpcs():
        # Receive RPCs (returned as Python dicts, e.g. {"PeerJoined": {...}})
        async for rpc in room.rpcs():
            print(rpc)
    ```
)doc";

constexpr const char* kNameDoc = R"doc(Get the room name, once known.

Set from the join call when a name was given, otherwise filled in by the server when the
token carries exactly one room.)doc";

constexpr const char* kJoinedDoc = R"doc(Wait for the room to be joined.

Example:
    ```python
    own_peer_id, room_id, customer = await room.joined()
    ```

Returns:
    Tuple of (own_peer_id, room_id, customer)

Raises:
    VornError: If the room is closed before it was joined
)doc";

constexpr const char* kSendDatagramDoc = R"doc(Send a voice datagram to the room.

Datagrams from an encoder created with peer_id 0 get the own peer ID stamped in here. A
datagram claiming a different sender is rejected.

Args:
    data: Encoded datagram bytes (from VornEncoder.pop())
)doc";

constexpr const char* kDatagramDoc = R"doc(A voice datagram received from a peer.

Example:
    ```python
    async for datagram in room.datagrams():
        decoders[datagram.peer_id].push(datagram.data)
    ```
)doc";

constexpr const char* kSendRpcDoc = R"doc(Send an RPC command to the room.

Args:
    rpc: The command as a dict, e.g. {"SendMessage": {"message": {"text": "hi"}}}

Raises:
    VornError: If the value is not a valid command ("invalid rpc format: ...")
)doc";

constexpr const char* kSetChannelMasksDoc = R"doc(Tell the server which channels of which peers to receive.

Args:
    masks: Mapping of peer ID to channel bitmask. Peer ID 0 sets the default for all peers.
    reset: Whether to drop masks not mentioned here (default: True)
)doc";

constexpr const char* kDumpDoc = R"doc(Dump the room state for debugging.

Mirrors what the C API's state dump reports for a room. The token inside the join
parameters is redacted, everything else is verbatim.
)doc";

}  // namespace

// Every method reaches the room through self.room(). Each stream method returns a new iterator
// object over the channel that was fixed when this VornRoom was built.
void register_room(py::module_& m) {
  py::class_<PyRoom> cls(m, "VornRoom", kRoomDoc);
  unqualify(cls);

  cls.def_property_readonly(
      "id", [](const PyRoom& self) { return self.room()->reference_id(); }, "Get the room's unique reference ID.");
  cls.def_property_readonly(
      "name", [](const PyRoom& self) { return self.room()->hello().room_id; }, kNameDoc);
  cls.def_property_readonly(
      "customer",
      [](const PyRoom& self) -> std::optional<std::string> {
        // A customer exists only once the join result is JoinJoined; a pending or failed join
        // gives None.
        JoinResult result = self.channels().join->get();
        if (auto* joined = std::get_if<JoinJoined>(&result)) return std::move(joined->customer);
        return std::nullopt;
      },
      "Get the customer the room belongs to, once joined.");
  cls.def_property_readonly(
      "own_peer_id", [](const PyRoom& self) { return self.room()->own_peer_id(); },
      "Get the own peer ID, once joined.");
  cls.def_property_readonly("stats", &room_stats, "Get current connection statistics for the room, if connected.");

  cls.def(
      "joined", [](const PyRoom& self) { return self.channels().join->wait(); },
      signed_doc("joined", "($self)", kJoinedDoc).c_str());
  cls.def("send_datagram", &send_datagram, py::arg("data"),
          signed_doc("send_datagram", "($self, data)", kSendDatagramDoc).c_str());
  cls.def(
      "send_rpc", [](const PyRoom& self, py::handle rpc) { queue_command(*self.room(), json_from_python(rpc)); },
      py::arg("rpc"), signed_doc("send_rpc", "($self, rpc)", kSendRpcDoc).c_str());
  cls.def(
      "set_channel_masks",
      [](const PyRoom& self, py::handle masks, bool reset) {
        if (!PyDict_Check(masks.ptr())) {
          throw py::type_error(std::string("set_channel_masks(): argument 'masks' must be dict, not ") +
                               Py_TYPE(masks.ptr())->tp_name);
        }
        nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
        // Keys are read by read_u32 as peer IDs and values by read_u64 as masks; the pairs keep
        // the dict's iteration order.
        for (auto item : py::reinterpret_borrow<py::dict>(masks))
          pairs.push_back(nlohmann::ordered_json::array({read_u32(item.first), read_u64(item.second)}));
        // Masks take the same path as send_rpc, so the command built here is checked by
        // Call::parse_json before it is queued. For example, {0: 1, 5: 3} with reset=True becomes
        // {"SetChannelMasks": {"masks": [[0, 1], [5, 3]], "reset": true}}.
        queue_command(*self.room(), {{"SetChannelMasks", {{"masks", std::move(pairs)}, {"reset", reset}}}});
      },
      py::arg("masks"), py::arg("reset") = true,
      signed_doc("set_channel_masks", "($self, masks, reset=True)", kSetChannelMasksDoc).c_str());
  cls.def(
      "close", [](const PyRoom& self) { self.room()->close(); },
      signed_doc("close", "($self)", "Close the room connection.").c_str());
  cls.def(
      "datagrams", [](const PyRoom& self) { return DatagramStream{self.channels().datagrams}; },
      signed_doc("datagrams", "($self)", "Get an async iterator for datagrams.").c_str());
  cls.def(
      "rpcs", [](const PyRoom& self) { return RpcStream{self.channels().events}; },
      signed_doc("rpcs", "($self)", "Get an async iterator for RPCs and status changes, delivered as dicts.").c_str());
  cls.def(
      "sockets", [](const PyRoom& self) { return socket_stream(self.channels().sockets); },
      signed_doc("sockets", "($self)",
                 "Get an async iterator for incoming socket messages, from sockets opened on either side.")
          .c_str());
  // kind defaults to None and is turned into Reliable inside create_socket.
  cls.def("create_socket", &create_socket, py::arg("remote_peer_id"), py::arg("kind") = py::none(),
          py::arg("priority") = 0, py::arg("label") = 0,
          signed_doc("create_socket", "($self, remote_peer_id, kind=None, priority=0, label=0)",
                     kCreateSocketDoc)
              .c_str());
  cls.def("dump", &room_dump, signed_doc("dump", "($self)", kDumpDoc).c_str());
  cls.def(
      "__enter__", [](const PyRoom&) {}, signed_doc("__enter__", "($self)", "").c_str());
  cls.def(
      "__exit__", [](const PyRoom& self, py::handle, py::handle, py::handle) { self.room()->close(); },
      py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
      signed_doc("__exit__", "($self, exc_type, exc_value, traceback)", "").c_str());
}

void register_connection_stats(py::module_& m) {
  // Read-only attributes over a ConnectionStats snapshot, which does not change after room_stats
  // has returned it.
  py::class_<ConnectionStats> cls(m, "VornConnectionStats", "Statistics for the underlying connection of a room.");
  unqualify(cls);
  cls.def_readonly("udp_tx_datagrams", &ConnectionStats::udp_tx_datagrams,
                   "The amount of outgoing UDP datagrams observed");
  cls.def_readonly("udp_tx_bytes", &ConnectionStats::udp_tx_bytes,
                   "The total amount of bytes which have been transferred inside outgoing UDP datagrams");
  cls.def_readonly("udp_tx_loss", &ConnectionStats::udp_tx_loss,
                   "The packet loss percentage of outgoing UDP datagrams");
  cls.def_readonly("udp_rx_datagrams", &ConnectionStats::udp_rx_datagrams,
                   "The amount of incoming UDP datagrams observed");
  cls.def_readonly("udp_rx_bytes", &ConnectionStats::udp_rx_bytes,
                   "The total amount of bytes which have been transferred inside incoming UDP datagrams");
  cls.def_readonly("cwnd", &ConnectionStats::cwnd, "Current congestion window of the connection");
  cls.def_readonly("congestion_events", &ConnectionStats::congestion_events, "Congestion events on the connection");
  cls.def_readonly("rtt", &ConnectionStats::rtt,
                   "Current best estimate of the connection latency (round-trip-time) in milliseconds");
}

void register_datagram(py::module_& m) {
  py::class_<ReceivedDatagram> cls(m, "VornDatagram", kDatagramDoc);
  unqualify(cls);
  cls.def_readonly("peer_id", &ReceivedDatagram::peer_id, "The peer ID of the sender");
  cls.def_readonly("ssrc_id", &ReceivedDatagram::ssrc_id,
                   "Identifier of the media source, distinguishing successive streams of the same peer");
  cls.def_readonly("channel_mask", &ReceivedDatagram::channel_mask,
                   "Bitmask of the channels the datagram was transmitted on");
  cls.def_readonly("room_ref", &ReceivedDatagram::room_ref, "The room reference ID");
  cls.def_property_readonly(
      "data",
      [](const ReceivedDatagram& d) {
        // Each access to data builds a new bytes object that copies the whole payload, session
        // prefix included.
        return py::bytes(reinterpret_cast<const char*>(d.data.data()), d.data.size());
      },
      "Get the raw datagram data as bytes.");
  cls.def("__repr__", &datagram_repr);
}

void register_datagram_stream(py::module_& m) {
  py::class_<DatagramStream> cls(m, "VornDatagramStream", "Async iterator over incoming datagrams.");
  unqualify(cls);
  cls.def(
      "__aiter__", [](py::object self) { return self; }, signed_doc("__aiter__", "($self)", "").c_str());
  cls.def(
      "__anext__", [](const DatagramStream& self) { return self.channel->next(); },
      signed_doc("__anext__", "($self)", "").c_str());
}

void register_rpc_stream(py::module_& m) {
  py::class_<RpcStream> cls(m, "VornRpcStream",
                            "Async iterator over incoming RPCs, each a dict with the event name as its only key.");
  unqualify(cls);
  cls.def(
      "__aiter__", [](py::object self) { return self; }, signed_doc("__aiter__", "($self)", "").c_str());
  cls.def(
      "__anext__", [](const RpcStream& self) { return self.channel->next(); },
      signed_doc("__anext__", "($self)", "").c_str());
}

void install_room_stream_slots(py::module_& m) {
  // Looks each class up by name on the module, so both stream classes must already be registered.
  install_anext_slot<DatagramStream>(m.attr("VornDatagramStream"));
  install_anext_slot<RpcStream>(m.attr("VornRpcStream"));
}

}  // namespace vorn::python
