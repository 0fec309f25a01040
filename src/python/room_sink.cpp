#include "python/room_sink.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/filter.hpp"
#include "common/json_read.hpp"
#include "python/error.hpp"

namespace vorn::python {
namespace {

// Server values nest up to the filter's limit inside a few levels of event.
constexpr std::size_t kEventMaxDepth = client::kFilterMaxDepth + 16;

// The join confirmation inside a server event: {"Joined": {"own_peer_id": n,
// "room_id": s, "customer": s, ...}}, the event name being the first key.
std::optional<JoinJoined> joined_event(const nlohmann::json& event) {
  if (!event.is_object() || event.empty() || event.begin().key() != "Joined") return std::nullopt;
  const nlohmann::json& body = event.begin().value();
  if (!body.is_object()) return std::nullopt;
  auto peer = body.find("own_peer_id");
  auto room = body.find("room_id");
  auto customer = body.find("customer");
  if (peer == body.end() || !peer->is_number_unsigned()) return std::nullopt;
  if (room == body.end() || !room->is_string()) return std::nullopt;
  if (customer == body.end() || !customer->is_string()) return std::nullopt;
  return JoinJoined{static_cast<std::uint32_t>(peer->get<std::uint64_t>()), room->get<std::string>(),
                    customer->get<std::string>()};
}

// The name of an event text as the filter writes it, {"Name":...}; empty when
// the name would need escapes (no name read here does).
std::string_view event_name(std::string_view text) {
  if (!text.starts_with("{\"")) return {};
  const auto end = text.find('"', 2);
  if (end == std::string_view::npos) return {};
  const std::string_view name = text.substr(2, end - 2);
  return name.find('\\') == std::string_view::npos ? name : std::string_view();
}

// Python values built straight from a JSON text's parse events, with no
// document in between: a text costs the objects it becomes and the open
// containers. Dicts hold their keys in the order of the text, a repeated key
// where it came first with the last of its values.
class PythonBuilder {
 public:
  using json = nlohmann::json;

  explicit PythonBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(py::none()); }
  bool boolean(bool v) { return put(py::bool_(v)); }
  bool number_integer(json::number_integer_t v) { return put(py::int_(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(py::int_(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(py::float_(v)); }
  bool string(json::string_t& v) {
    return guarded([&] { return put(py::str(v)); });
  }
  bool binary(json::binary_t& v) {
    return put(py::bytes(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  bool start_object(std::size_t) { return open(py::dict(), true); }
  bool start_array(std::size_t) { return open(py::list(), false); }
  bool end_array() { return close(); }
  bool end_object() { return close(); }
  bool key(json::string_t& k) {
    return guarded([&] {
      stack_.back().key = py::str(k);
      return true;
    });
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    format_error_ = json_parse_error_text(e);
    return false;
  }

  py::object finish(bool parsed) && {
    if (!conversion_error_.empty())
      raise_vorn_error(VornError{VornError::Kind::RpcConversion, conversion_error_}.message());
    if (!parsed) {
      raise_vorn_error(
          VornError{VornError::Kind::InvalidRpcFormat, format_error_.empty() ? "invalid JSON" : format_error_}.message());
    }
    return std::move(root_);
  }

 private:
  struct Frame {
    py::object container;
    bool is_dict;
    py::object key;  // dict: the member the next value fills
  };

  template <class F>
  bool guarded(F&& f) {
    try {
      return f();
    } catch (py::error_already_set& e) {
      conversion_error_ = e.what();
      return false;
    }
  }

  bool put(py::object v) {
    return guarded([&] {
      if (stack_.empty()) {
        root_ = std::move(v);
      } else if (Frame& top = stack_.back(); top.is_dict) {
        if (PyDict_SetItem(top.container.ptr(), top.key.ptr(), v.ptr()) != 0) throw py::error_already_set();
      } else if (PyList_Append(top.container.ptr(), v.ptr()) != 0) {
        throw py::error_already_set();
      }
      return true;
    });
  }

  bool open(py::object container, bool is_dict) {
    if (stack_.size() >= max_depth_) {
      format_error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Frame{std::move(container), is_dict, {}});
    return true;
  }

  bool close() {
    py::object done = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  py::object root_;
  std::string format_error_;
  std::string conversion_error_;
};

}  // namespace

py::object TextTraits::to_python(std::string&& text) {
  PythonBuilder builder(kEventMaxDepth);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder).finish(parsed);
}

RoomLimits RoomLimits::standard() {
  RoomLimits limits;
  if (const char* text = std::getenv("VORN_TEST_SOCKET_QUEUE_BYTES"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    if (*end == '\0' && bytes > 0) limits.socket_bytes = bytes;
  }
  return limits;
}

RoomChannels RoomChannels::create(const RoomLimits& limits) {
  auto budget = ByteBudget::create(limits.socket_bytes);
  return RoomChannels{
      TextChannel::create({0, limits.text_bytes, "room events"}),
      DatagramChannel::create({limits.datagrams, 0, "voice datagrams"}),
      SocketChannel::create({0, limits.socket_bytes, "unreliable socket messages"}, budget),
      JoinWatch::create(),
      budget,
  };
}

RoomSink::RoomSink(const RoomChannels& channels, std::shared_ptr<client::CipherState> cipher)
    : texts_(channels.texts),
      datagrams_(channels.datagrams),
      sockets_(channels.sockets),
      join_(channels.join),
      cipher_(std::move(cipher)) {}

void RoomSink::handle(client::DownstreamMessage message) {
  using M = client::DownstreamMessage;
  if (auto* status = std::get_if<M::Status>(&message.v)) {
    on_status(status->status, status->message);
  } else if (auto* rpc = std::get_if<M::Rpc>(&message.v)) {
    on_rpc(std::move(rpc->json));
  } else if (auto* media = std::get_if<M::Media>(&message.v)) {
    if (cipher_) {
      auto opened = cipher_->with(
          [&](client::CipherImpl& c) { return c.decrypt_datagram(media->sender, media->datagram); });
      if (!opened) return;
      media->datagram = std::move(*opened);
    }
    datagrams_.push(ReceivedDatagram{std::move(media->datagram), media->sender, media->stream_id,
                                     media->channel_mask, media->room_ref});
  } else if (auto* socket = std::get_if<M::Socket>(&message.v)) {
    sockets_.push(std::move(*socket));
  }
}

void RoomSink::on_rpc(std::string json) {
  // Only the few events read here are parsed: the others (messages and user
  // data among them) reach Python as text and are parsed once, there.
  const std::string_view name = event_name(json);
  const bool notices = cipher_ && client::CipherImpl::notices(name);
  if (name == "Joined" || notices) {
    if (auto doc = read_json(json, kEventMaxDepth); doc.ok()) {
      if (auto joined = joined_event(doc->value)) join_.set(std::move(*joined));
      if (notices) cipher_->with([&](client::CipherImpl& c) { c.notify(doc->value); });
    }
  }
  texts_.push(std::move(json));
}

void RoomSink::on_status(client::RoomStatus status, const std::string& message) {
  switch (status) {
    case client::RoomStatus::Joining: join_.set(JoinPending{}); break;
    case client::RoomStatus::Closed: join_.set(JoinFailed{message.empty() ? "room closed" : message}); break;
    case client::RoomStatus::Joined: break;  // the server's "Joined" event sets the result
  }
  // Members in key order: "message", then "status".
  nlohmann::json event = {
      {"RoomStatusChanged", {{"message", message}, {"status", std::string(client::room_status_text(status))}}}};
  if (cipher_) cipher_->with([&](client::CipherImpl& c) { c.notify(event); });
  texts_.push(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

client::Downstream RoomSink::into_downstream(std::shared_ptr<RoomSink> sink) {
  return [sink = std::move(sink)](client::DownstreamMessage message) { sink->handle(std::move(message)); };
}

}  // namespace vorn::python
