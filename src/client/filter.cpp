/*
 * Carries room traffic both ways: server events are read into RoomEvent values, their user data
 * and message payloads go through the RpcFilter hooks, and application calls have their payloads
 * packed and hooked before they are sent. Along the way the shared RoomState learns the room ID,
 * own peer ID, reconnect token, own user data and default channel masks, each written under its
 * mutex. The room is held weakly, so any step that needs it fails with "room has been abandoned"
 * once it is gone. Every incoming failure drops the event with a debug log; outgoing failures
 * return a FilterError.
 */
#include "client/filter.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "common/byte_writer.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"

namespace vorn::client {

namespace {

namespace mp = msgpack;

constexpr std::string_view kLog = "vorn::client";

constexpr const char* kUserDataNotBinary = "user_data must be binary";
constexpr const char* kDroppedUserData = "filter dropped user_data";
constexpr const char* kMessageNotBinary = "message must be binary";
constexpr const char* kDroppedMessage = "filter dropped message";
constexpr const char* kRejectedUserData = "filter rejected user data";
constexpr const char* kPacking = "packing user value";
constexpr const char* kAbandoned = "room has been abandoned";

// A fixed text with no lower cause, so message() gives the text alone.
FilterError fail(std::string text) { return FilterError{std::move(text), std::nullopt}; }

}  // namespace

// With cause "x" and text "packing user value" this gives "packing user value: x"; without a cause
// only the text.
std::string FilterError::message() const { return cause ? text + ": " + *cause : text; }

Result<Bytes, FilterError> pack_value(const UserData& user_data) {
  // Bytes come back as a copy; any other form is read as Json and written as MessagePack.
  if (const auto* b = std::get_if<Bytes>(&user_data)) return *b;
  Bytes out;
  ByteWriter w(out);
  // The depth limit matches the one used for values read from the server; a writer failure keeps
  // its message as the cause.
  if (auto s = mp::write_json(w, std::get<Json>(user_data), kFilterMaxDepth); !s.ok())
    return err(FilterError{kPacking, s.error().message()});
  return out;
}

// Either a JSON string (the token) or an object that reads as a HelloRoom.
// Everything else is taken whole as the token: text that is not JSON, JSON of
// another type, and also an object that HelloRoom rejects (no "token", a
// member of the wrong type, a member given twice). Such an object cannot be
// meant as join parameters either, and a raw token must never fail here; the
// server judges the token. Only packing the user data can fail.
Result<HelloRoom, FilterError> parse_authorization(std::string_view text) {
  // The fallback for every case below that is not a usable string or object: the whole text,
  // untouched, as the token.
  HelloRoom whole;
  whole.token = std::string(text);
  auto doc = read_ordered_json(text);
  if (!doc.ok()) return whole;
  // The token is the decoded string, so the text "\"abc\"" gives the token abc, not the quoted
  // text.
  if (doc->value.is_string()) {
    HelloRoom hello;
    hello.token = doc->value.get<std::string>();
    return hello;
  }
  if (!doc->value.is_object()) return whole;
  // The repeated member list lets from_json reject an object whose members appear twice.
  auto hello = HelloRoom::from_json(doc->value, &doc->repeated);
  if (!hello.ok()) return whole;
  // The only failing path: VORN_TRY returns the packing error from this function; on success
  // user_data holds the bytes form.
  hello->user_data = VORN_TRY(pack_value(hello->user_data));
  return std::move(hello).value();
}

// After this hooks_ is never null.
RoomFilter::RoomFilter(std::shared_ptr<RpcFilter> hooks, std::weak_ptr<RoomState> room)
    : hooks_(hooks ? std::move(hooks) : std::make_shared<NoFilter>()), room_(std::move(room)) {}

namespace {

// Borrowed view of the hooks and room for one event; it lives only inside filter_incoming.
struct Incoming {
  RpcFilter& hooks;
  const std::weak_ptr<RoomState>& room;

  Result<std::shared_ptr<RoomState>, FilterError> lock_room() const {
    auto r = room.lock();
    if (!r) return err(fail(kAbandoned));
    return r;
  }

  // The room ID is written under the mutex, the own peer ID by store outside it; a missing peer ID
  // stores 0.
  Status<FilterError> joined(const RoomEvent::Joined& joined) const {
    auto state = VORN_TRY(lock_room());
    {
      std::lock_guard lock(state->mutex);
      state->hello.room_id = joined.room_id;
    }
    state->own_peer_id.store(joined.own_peer_id.value_or(0));
    return {};
  }

  // An absent or nil user_data reaches the hook as empty bytes; any other non-binary value drops
  // the event.
  Status<FilterError> peer_joined(RoomEvent& event, PeerId peer) const {
    mp::Map& fields = event.fields();
    const auto index = find_field(fields, "user_data");
    Bytes bytes;
    if (index) {
      mp::Value& user_data = fields[*index].second;
      if (auto* b = user_data.get_if<mp::Bin>()) bytes = std::move(b->bytes);
      else if (!user_data.is<mp::Nil>()) return err(fail(kUserDataNotBinary));
    }
    auto out = hooks.incoming_user_data(peer, std::move(bytes));
    // A dropping hook does not drop the event: an existing field becomes empty binary, and a
    // missing one stays missing.
    if (!out) {
      if (index) fields[*index].second = mp::Bin{};
    } else if (index) {
      set_payload(event, *index, std::move(*out));
    } else if (!out->empty()) {
      fields.emplace_back(mp::Value("user_data"), mp::Value());
      set_payload(event, fields.size() - 1, std::move(*out));
    }
    return {};
  }

  Status<FilterError> peer_changed(RoomEvent& event, PeerId peer) const {
    // No user_data field leaves the event as it is; a non-binary value reaches the hook as empty
    // bytes instead of failing, but a dropping hook drops the whole event.
    const auto index = find_field(event.fields(), "user_data");
    if (!index) return {};
    Bytes bytes;
    if (auto* b = event.fields()[*index].second.get_if<mp::Bin>()) bytes = std::move(b->bytes);
    auto out = hooks.incoming_user_data(peer, std::move(bytes));
    if (!out) return err(fail(kDroppedUserData));
    set_payload(event, *index, std::move(*out));
    return {};
  }

  // A missing message passes unchanged, while a non-binary one or a dropping hook drops the event.
  Status<FilterError> message_received(RoomEvent& event, PeerId sender) const {
    const auto index = find_field(event.fields(), "message");
    if (!index) return {};
    auto* b = event.fields()[*index].second.get_if<mp::Bin>();
    if (!b) return err(fail(kMessageNotBinary));
    auto out = hooks.incoming_message(sender, std::move(b->bytes));
    if (!out) return err(fail(kDroppedMessage));
    set_payload(event, *index, std::move(*out));
    return {};
  }

  Status<FilterError> new_reconnect_token(const RoomEvent::NewReconnectToken& token) const {
    // The room is checked before the token, so an event without a token still fails once the room
    // is gone.
    auto state = VORN_TRY(lock_room());
    if (!token.token) return {};
    std::lock_guard lock(state->mutex);
    state->hello.token = *token.token;
    return {};
  }

  // Only these five kinds touch hooks or room; every other kind passes unchanged.
  Status<FilterError> apply(RoomEvent& event) const {
    using E = RoomEvent;
    return std::visit(Overloaded{
                          [&](const E::Joined& j) { return joined(j); },
                          [&](const E::PeerJoined& p) { return peer_joined(event, p.peer_id); },
                          [&](const E::PeerChanged& p) { return peer_changed(event, p.peer_id); },
                          [&](const E::MessageReceived& m) { return message_received(event, m.sender_peer_id); },
                          [&](const E::NewReconnectToken& t) { return new_reconnect_token(t); },
                          [](const auto&) { return Status<FilterError>{}; },
                      },
                      event.kind);
  }
};

}  // namespace

std::optional<RoomEvent> RoomFilter::filter_incoming(mp::Value value) const {
  auto read = read_room_event(std::move(value));
  if (!read.ok()) {
    const RoomEventError& e = read.error();
    // Input that is no event at all is dropped without a log line.
    if (e.kind != RoomEventError::Kind::NotAnEvent) VORN_DEBUG(kLog, "dropped {} event: {}", e.name, e.message());
    return std::nullopt;
  }
  RoomEvent event = std::move(read).value();
  Incoming incoming{*hooks_, room_};
  if (auto done = incoming.apply(event); !done.ok()) {
    VORN_DEBUG(kLog, "dropped {} event: {}", event.name(), done.error().message());
    return std::nullopt;
  }
  // Runs after the hooks, so payloads they return are checked too.
  if (!finish_room_event(event)) {
    VORN_DEBUG(kLog, "dropped {} event: not expressible as JSON", event.name());
    return std::nullopt;
  }
  return event;
}

Result<std::optional<Call>, FilterError> RoomFilter::filter_outgoing(Call call) const {
  // A ChangeSelf without user data passes through untouched.
  if (auto* c = std::get_if<Call::ChangeSelf>(&call.v); c && c->change.user_data) {
    Bytes packed = VORN_TRY(pack_value(*c->change.user_data));
    {
      auto state = room_.lock();
      if (!state) return err(fail(kAbandoned));
      std::lock_guard lock(state->mutex);
      // The remembered copy is the packed form before the hook; filter_user_data runs the hook on
      // it when it is sent again.
      state->hello.user_data = packed;
    }
    // The room lock was released when the block closed, so the hook runs without it.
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
    // A reset forgets the remembered masks before the new ones apply.
    if (m->reset) kept.clear();
    // Example: kept holds (0, m); masks [(0, all)] erase it, [(0, m2)] replace m, and [(5, m2)]
    // change nothing.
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
  // Without an error a call is always returned; nullopt never comes from here.
  return std::optional<Call>(std::move(call));
}

Result<UserData, RoomError> RoomFilter::filter_user_data(const UserData& user_data) const {
  const auto* bytes = std::get_if<Bytes>(&user_data);
  // No packing happens here: a Json form fails as UnpackedUserData.
  if (!bytes) return err(RoomError{RoomError::UnpackedUserData{}});
  auto out = hooks_->outgoing_user_data(*bytes);
  if (!out) return err(RoomError{RoomError::FilterRejectedUserData{}});
  return UserData(std::move(*out));
}

}  // namespace vorn::client
