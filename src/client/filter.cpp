#include "client/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "common/byte_writer.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"

namespace vorn::client {

namespace {

using nlohmann::json;
namespace mp = msgpack;

constexpr std::string_view kLog = "vorn::client";

constexpr const char* kInvalidPeerId = "invalid peer id";
constexpr const char* kUserDataNotBinary = "user_data must be binary";
constexpr const char* kDroppedUserData = "filter dropped user_data";
constexpr const char* kMessageNotBinary = "message must be binary";
constexpr const char* kDroppedMessage = "filter dropped message";
constexpr const char* kRejectedUserData = "filter rejected user data";
constexpr const char* kPacking = "packing user value";
constexpr const char* kAbandoned = "room has been abandoned";

FilterError fail(std::string text) { return FilterError{std::move(text), std::nullopt}; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (n - i < len) return false;
    const auto c1 = static_cast<std::uint8_t>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((static_cast<std::uint8_t>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

const std::string* as_text(const mp::Value& v) {
  const auto* s = v.get_if<std::string>();
  return s && valid_utf8(*s) ? s : nullptr;
}

// A peer ID held in any integer form: 0 to 2^32 - 1.
std::optional<PeerId> as_peer_id(const mp::Value& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<PeerId>::max();
  if (const auto* u = v.get_if<std::uint64_t>(); u && *u <= kMax) return static_cast<PeerId>(*u);
  if (const auto* i = v.get_if<std::int64_t>(); i && *i >= 0 && static_cast<std::uint64_t>(*i) <= kMax)
    return static_cast<PeerId>(*i);
  return std::nullopt;
}

// The first field whose key is the string `name`.
mp::Value* field(mp::Map& fields, std::string_view name) {
  for (auto& [k, v] : fields)
    if (const auto* s = k.get_if<std::string>(); s && *s == name) return &v;
  return nullptr;
}

Result<PeerId, FilterError> peer_id_field(mp::Map& fields, std::string_view name) {
  const mp::Value* v = field(fields, name);
  if (!v) return err(fail(kInvalidPeerId));
  auto id = as_peer_id(*v);
  if (!id) return err(fail(kInvalidPeerId));
  return *id;
}

// --- JSON text ---------------------------------------------------------------

void append_string(std::string& out, const std::string& s) {
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class F>
void append_float(std::string& out, F x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", x);
  // Keep a float recognisable as one: "1" becomes "1.0".
  if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
}

void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
}

// One step of the writer's work list.
struct Step {
  enum Kind { Write, Text, BeginKey, EndKey } kind;
  const mp::Value* value = nullptr;
  const char* text = nullptr;
};

}  // namespace

std::string FilterError::message() const { return cause ? text + ": " + *cause : text; }

Result<Bytes, FilterError> pack_value(const UserData& user_data) {
  if (const auto* b = std::get_if<Bytes>(&user_data)) return *b;
  Bytes out;
  ByteWriter w(out);
  if (auto s = mp::write_json(w, std::get<json>(user_data), kFilterMaxDepth); !s.ok())
    return err(FilterError{kPacking, s.error().message()});
  return out;
}

mp::Value unpack_value(std::span<const std::uint8_t> bytes) {
  auto v = mp::decode_value(bytes, kFilterMaxDepth);
  if (v.ok()) return std::move(v).value();
  return mp::Value(mp::Bin{Bytes(bytes.begin(), bytes.end())});
}

// Iterative, so that the depth of the value costs heap, not stack. A map key
// that is not a string is written to a buffer of its own and then quoted.
std::optional<std::string> value_to_json_text(const mp::Value& value) {
  std::vector<std::string> outs(1);
  std::vector<Step> steps{{Step::Write, &value}};
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    std::string& out = outs.back();
    switch (step.kind) {
      case Step::Text: out += step.text; continue;
      case Step::BeginKey: outs.emplace_back(); continue;
      case Step::EndKey: {
        std::string key = std::move(outs.back());
        outs.pop_back();
        append_string(outs.back(), key);
        continue;
      }
      case Step::Write: break;
    }
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, mp::Nil>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
            fmt::format_to(std::back_inserter(out), "{}", x);
          } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            append_float(out, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            append_string(out, x);
          } else if constexpr (std::is_same_v<T, mp::Bin>) {
            append_bytes(out, x.bytes);
          } else if constexpr (std::is_same_v<T, mp::Ext>) {
            fmt::format_to(std::back_inserter(out), "[{},", int(x.type));
            append_bytes(out, x.data);
            out += ']';
          } else if constexpr (std::is_same_v<T, mp::Array>) {
            out += '[';
            steps.push_back({Step::Text, nullptr, "]"});
            for (std::size_t i = x.size(); i-- > 0;) {
              steps.push_back({Step::Write, &x[i]});
              if (i) steps.push_back({Step::Text, nullptr, ","});
            }
          } else {
            static_assert(std::is_same_v<T, mp::Map>);
            out += '{';
            steps.push_back({Step::Text, nullptr, "}"});
            for (std::size_t i = x.size(); i-- > 0;) {
              const auto& [k, v] = x[i];
              steps.push_back({Step::Write, &v});
              steps.push_back({Step::Text, nullptr, ":"});
              if (k.template is<std::string>()) {
                steps.push_back({Step::Write, &k});
              } else {
                steps.push_back({Step::EndKey});
                steps.push_back({Step::Write, &k});
                steps.push_back({Step::BeginKey});
              }
              if (i) steps.push_back({Step::Text, nullptr, ","});
            }
          }
        },
        step.value->storage());
  }
  return std::move(outs.front());
}

// Either a JSON string (the token) or an object that reads as a HelloRoom.
// Everything else is taken whole as the token: text that is not JSON, JSON of
// another type, and also an object that HelloRoom rejects (no "token", a
// member of the wrong type, a member given twice). Such an object cannot be
// meant as join parameters either, and a raw token must never fail here; the
// server judges the token. Only packing the user data can fail.
Result<HelloRoom, FilterError> parse_authorization(std::string_view text) {
  HelloRoom whole;
  whole.token = std::string(text);
  auto doc = read_json(text);
  if (!doc.ok()) return whole;
  if (doc->value.is_string()) {
    HelloRoom hello;
    hello.token = doc->value.get<std::string>();
    return hello;
  }
  if (!doc->value.is_object()) return whole;
  auto hello = HelloRoom::from_json(doc->value, &doc->repeated);
  if (!hello.ok()) return whole;
  hello->user_data = VORN_TRY(pack_value(hello->user_data));
  return std::move(hello).value();
}

RoomFilter::RoomFilter(std::shared_ptr<RpcFilter> hooks, std::weak_ptr<RoomState> room)
    : hooks_(hooks ? std::move(hooks) : std::make_shared<NoFilter>()), room_(std::move(room)) {}

namespace {

struct Incoming {
  RpcFilter& hooks;
  const std::weak_ptr<RoomState>& room;

  Result<std::shared_ptr<RoomState>, FilterError> lock_room() const {
    auto r = room.lock();
    if (!r) return err(fail(kAbandoned));
    return r;
  }

  Status<FilterError> joined(mp::Map& fields) const {
    auto state = VORN_TRY(lock_room());
    const mp::Value* room_id = field(fields, "room_id");
    const std::string* id = room_id ? as_text(*room_id) : nullptr;
    const mp::Value* own = field(fields, "own_peer_id");
    const PeerId own_id = own ? as_peer_id(*own).value_or(0) : 0;
    {
      std::lock_guard lock(state->mutex);
      state->hello.room_id = id ? std::optional<std::string>(*id) : std::nullopt;
    }
    state->own_peer_id.store(own_id);
    return {};
  }

  Status<FilterError> peer_joined(mp::Map& fields) const {
    const PeerId peer = VORN_TRY(peer_id_field(fields, "peer_id"));
    mp::Value* user_data = field(fields, "user_data");
    Bytes bytes;
    if (user_data) {
      if (auto* b = user_data->get_if<mp::Bin>()) bytes = std::move(b->bytes);
      else if (!user_data->is<mp::Nil>()) return err(fail(kUserDataNotBinary));
    }
    auto out = hooks.incoming_user_data(peer, std::move(bytes));
    if (!out) {
      if (user_data) *user_data = mp::Bin{};
    } else if (user_data) {
      *user_data = unpack_value(*out);
    } else if (!out->empty()) {
      fields.emplace_back(mp::Value("user_data"), unpack_value(*out));
    }
    return {};
  }

  Status<FilterError> peer_changed(mp::Map& fields) const {
    const PeerId peer = VORN_TRY(peer_id_field(fields, "peer_id"));
    mp::Value* user_data = field(fields, "user_data");
    if (!user_data) return {};
    Bytes bytes;
    if (auto* b = user_data->get_if<mp::Bin>()) bytes = std::move(b->bytes);
    auto out = hooks.incoming_user_data(peer, std::move(bytes));
    if (!out) return err(fail(kDroppedUserData));
    *user_data = unpack_value(*out);
    return {};
  }

  Status<FilterError> message_received(mp::Map& fields) const {
    const PeerId sender = VORN_TRY(peer_id_field(fields, "sender_peer_id"));
    mp::Value* message = field(fields, "message");
    if (!message) return {};
    auto* b = message->get_if<mp::Bin>();
    if (!b) return err(fail(kMessageNotBinary));
    auto out = hooks.incoming_message(sender, std::move(b->bytes));
    if (!out) return err(fail(kDroppedMessage));
    *message = unpack_value(*out);
    return {};
  }

  Status<FilterError> new_reconnect_token(mp::Map& fields) const {
    auto state = VORN_TRY(lock_room());
    const mp::Value* token = field(fields, "token");
    const std::string* text = token ? as_text(*token) : nullptr;
    if (!text) return {};
    std::lock_guard lock(state->mutex);
    state->hello.token = *text;
    return {};
  }

  Status<FilterError> apply(std::string_view name, mp::Map& fields) const {
    if (name == "Joined") return joined(fields);
    if (name == "PeerJoined") return peer_joined(fields);
    if (name == "PeerChanged") return peer_changed(fields);
    if (name == "MessageReceived") return message_received(fields);
    if (name == "NewReconnectToken") return new_reconnect_token(fields);
    return {};
  }
};

}  // namespace

std::optional<std::string> RoomFilter::filter_incoming(mp::Value event) const {
  // Externally tagged: the first entry maps the event name to a map of fields.
  auto* outer = event.get_if<mp::Map>();
  if (!outer || outer->empty()) return std::nullopt;
  auto& [key, value] = outer->front();
  const std::string* name = as_text(key);
  auto* fields = value.get_if<mp::Map>();
  if (!name || !fields) return std::nullopt;

  if (auto done = Incoming{*hooks_, room_}.apply(*name, *fields); !done.ok()) {
    VORN_DEBUG(kLog, "dropped {} event: {}", *name, done.error().message());
    return std::nullopt;
  }
  auto text = value_to_json_text(event);
  if (!text) VORN_DEBUG(kLog, "dropped {} event: not expressible as JSON", *name);
  return text;
}

Result<std::optional<Call>, FilterError> RoomFilter::filter_outgoing(Call call) const {
  if (auto* c = std::get_if<Call::ChangeSelf>(&call.v); c && c->change.user_data) {
    Bytes packed = VORN_TRY(pack_value(*c->change.user_data));
    {
      auto state = room_.lock();
      if (!state) return err(fail(kAbandoned));
      std::lock_guard lock(state->mutex);
      state->hello.user_data = packed;
    }
    auto out = hooks_->outgoing_user_data(std::move(packed));
    if (!out) return err(fail(kRejectedUserData));
    c->change.user_data = std::move(*out);
  } else if (const auto* m = std::get_if<Call::SetChannelMasks>(&call.v)) {
    auto state = room_.lock();
    if (!state) return err(fail(kAbandoned));
    std::lock_guard lock(state->mutex);
    // Only the default (peer 0) is remembered; all channels is the server's
    // default and is never kept as an entry.
    ChannelMasks& kept = state->hello.channel_masks;
    if (m->reset) kept.clear();
    for (const auto& [peer, mask] : m->masks) {
      if (peer != 0) continue;
      auto it = std::find_if(kept.begin(), kept.end(), [](const auto& e) { return e.first == 0; });
      const bool all = mask == ChannelMask::all();
      if (it == kept.end()) {
        if (!all) kept.emplace_back(0, mask);
      } else if (all) {
        kept.erase(it);
      } else {
        it->second = mask;
      }
    }
  } else if (auto* s = std::get_if<Call::SendMessage>(&call.v)) {
    Bytes packed = VORN_TRY(pack_value(s->message));
    auto out = hooks_->outgoing_message(std::move(packed));
    if (!out) return err(fail(kDroppedMessage));
    s->message = std::move(*out);
  }
  return std::optional<Call>(std::move(call));
}

Result<UserData, RoomError> RoomFilter::filter_user_data(const UserData& user_data) const {
  const auto* bytes = std::get_if<Bytes>(&user_data);
  if (!bytes) return err(RoomError{RoomError::UnpackedUserData{}});
  auto out = hooks_->outgoing_user_data(*bytes);
  if (!out) return err(RoomError{RoomError::FilterRejectedUserData{}});
  return UserData(std::move(*out));
}

}  // namespace vorn::client
