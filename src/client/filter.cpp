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

// A UTF-8 lead byte: how many bytes its sequence takes (0: not a lead byte)
// and the bounds of the second byte (no overlong forms, no surrogates, nothing
// above U+10FFFF).
struct Lead {
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;
};

Lead utf8_lead(std::uint8_t c) {
  if (c < 0x80) return {1};
  if (c >= 0xc2 && c <= 0xdf) return {2};
  if (c >= 0xe0 && c <= 0xef) return {3, std::uint8_t(c == 0xe0 ? 0xa0 : 0x80), std::uint8_t(c == 0xed ? 0x9f : 0xbf)};
  if (c >= 0xf0 && c <= 0xf4) return {4, std::uint8_t(c == 0xf0 ? 0x90 : 0x80), std::uint8_t(c == 0xf4 ? 0x8f : 0xbf)};
  return {};
}

// How many bytes from `i` form the valid start of the sequence led by `lead`.
std::size_t utf8_run(std::string_view s, std::size_t i, const Lead& lead) {
  std::size_t k = 1;
  for (; k < lead.len && i + k < s.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    if (k == 1 ? (c < lead.lo || c > lead.hi) : (c & 0xc0) != 0x80) break;
  }
  return k;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Lead lead = utf8_lead(static_cast<std::uint8_t>(s[i]));
    if (lead.len == 0 || utf8_run(s, i, lead) != lead.len) return false;
    i += lead.len;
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
//
// Texts are written twice: once only counting, then into a string reserved to
// the exact size, so that a text costs its own size and no more.

class Sink {
 public:
  explicit Sink(std::string* text) : text_(text) {}  // null: counts only
  void put(char c) {
    if (text_) text_->push_back(c);
    ++size_;
  }
  void put(std::string_view s) {
    if (text_) text_->append(s);
    size_ += s.size();
  }
  std::size_t size() const { return size_; }
  void truncate(std::size_t size) {
    if (text_) text_->resize(text_->size() - (size_ - size));
    size_ = size;
  }

 private:
  std::string* text_;
  std::size_t size_ = 0;
};

template <class Write>
std::optional<std::string> write_twice(Write&& write) {
  Sink counter(nullptr);
  if (!write(counter)) return std::nullopt;
  std::string text;
  text.reserve(counter.size());
  Sink sink(&text);
  write(sink);
  return text;
}

// As the JSON serializer writes a string with invalid UTF-8 replaced: each
// invalid byte, and each valid start of a sequence that breaks off, becomes
// one U+FFFD; control characters are escaped, everything else kept.
void append_string(Sink& out, std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c >= 0x80) {
      const Lead lead = utf8_lead(c);
      const std::size_t run = lead.len == 0 ? 1 : utf8_run(s, i, lead);
      out.put(run == lead.len ? s.substr(i, run) : kReplacement);
      i += run;
      continue;
    }
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default:
        if (c < 0x20) {
          out.put("\\u00");
          out.put(kHex[c >> 4]);
          out.put(kHex[c & 0xf]);
        } else {
          out.put(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.put('"');
}

template <class T>
void append_number(Sink& out, T x) {
  char buf[64];
  const auto r = fmt::format_to_n(buf, sizeof buf, "{}", x);
  out.put(std::string_view(buf, std::min(r.size, sizeof buf)));
}

template <class F>
void append_float(Sink& out, F x) {
  if (!std::isfinite(x)) {
    out.put("null");
    return;
  }
  char buf[64];
  const auto r = fmt::format_to_n(buf, sizeof buf, "{}", x);
  const std::string_view text(buf, std::min(r.size, sizeof buf));
  out.put(text);
  // Keep a float recognisable as one: "1" becomes "1.0".
  if (text.find_first_of(".eE") == std::string_view::npos) out.put(".0");
}

void append_bytes(Sink& out, std::span<const std::uint8_t> bytes) {
  out.put('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.put(',');
    append_number(out, unsigned(bytes[i]));
  }
  out.put(']');
}

void append_ext(Sink& out, std::int8_t type, std::span<const std::uint8_t> data) {
  out.put('[');
  append_number(out, int(type));
  out.put(',');
  append_bytes(out, data);
  out.put(']');
}

bool is_str_marker(std::uint8_t m) {
  return (m & 0xe0) == mp::marker::kFixStr || (m >= mp::marker::kStr8 && m <= mp::marker::kStr32);
}

// Writes the one MessagePack value spanning all of `bytes` straight from the
// bytes, as value_to_json_text writes it once decoded, under the limits of
// unpack_value. False when the bytes are not such a value, or when a map key
// that is not a string holds one itself (each such level would quote the
// text again and double its escapes).
bool write_packed(Sink& main, std::span<const std::uint8_t> bytes) {
  namespace m = mp::marker;
  struct Frame {
    bool map;
    std::uint32_t left;          // entries or items still to come
    bool at_value = false;       // map: the key is written
    bool key_buffered = false;   // map: the key is written to `key` first
  };
  mp::Reader r(bytes);
  std::vector<Frame> frames;
  std::string key_text;
  Sink key(&key_text);
  bool in_key = false;
  std::size_t items_left = mp::kMaxValueItems;
  auto out = [&]() -> Sink& { return in_key ? key : main; };

  for (;;) {
    auto peeked = r.peek_marker();
    if (!peeked.ok()) return false;
    const std::uint8_t mk = *peeked;
    if (!frames.empty() && frames.back().map && !frames.back().at_value && !is_str_marker(mk)) {
      if (in_key) return false;
      in_key = true;
      frames.back().key_buffered = true;
    }
    Sink& o = out();
    const bool is_array = (mk & 0xf0) == m::kFixArray || mk == m::kArray16 || mk == m::kArray32;
    const bool is_map = (mk & 0xf0) == m::kFixMap || mk == m::kMap16 || mk == m::kMap32;
    if (is_array || is_map) {
      if (frames.size() >= kFilterMaxDepth) return false;
      auto n = is_array ? r.read_array_len() : r.read_map_len();
      if (!n.ok() || std::uint64_t{*n} * (is_array ? 1 : 2) > r.remaining()) return false;
      const std::size_t items = is_array ? *n : std::size_t{2} * *n;
      if (items > items_left) return false;
      items_left -= items;
      o.put(is_array ? '[' : '{');
      if (*n > 0) {
        frames.push_back(Frame{is_map, *n});
        continue;
      }
      o.put(is_array ? ']' : '}');
    } else if (m::is_pos_fixint(mk) || (mk >= m::kU8 && mk <= m::kU64)) {
      auto v = r.read_int<std::uint64_t>();
      if (!v.ok()) return false;
      append_number(o, *v);
    } else if (m::is_neg_fixint(mk) || (mk >= m::kI8 && mk <= m::kI64)) {
      auto v = r.read_int<std::int64_t>();
      if (!v.ok()) return false;
      append_number(o, *v);
    } else if (is_str_marker(mk)) {
      auto v = r.read_str();
      if (!v.ok()) return false;
      append_string(o, *v);
    } else if (mk == m::kNil) {
      (void)r.read_marker();
      o.put("null");
    } else if (mk == m::kFalse || mk == m::kTrue) {
      (void)r.read_marker();
      o.put(mk == m::kTrue ? "true" : "false");
    } else if (mk == m::kF32) {
      auto v = r.read_f32();
      if (!v.ok()) return false;
      append_float(o, *v);
    } else if (mk == m::kF64) {
      auto v = r.read_f64();
      if (!v.ok()) return false;
      append_float(o, *v);
    } else if (mk >= m::kBin8 && mk <= m::kBin32) {
      auto v = r.read_bin();
      if (!v.ok()) return false;
      append_bytes(o, *v);
    } else if ((mk >= m::kFixExt1 && mk <= m::kFixExt16) || (mk >= m::kExt8 && mk <= m::kExt32)) {
      (void)r.read_marker();
      std::size_t n = 0;
      if (mk >= m::kFixExt1) {
        n = std::size_t{1} << (mk - m::kFixExt1);
      } else {
        auto len = r.read_bytes(std::size_t{1} << (mk - m::kExt8));
        if (!len.ok()) return false;
        for (auto b : *len) n = n << 8 | b;
      }
      auto type = r.read_bytes(1);
      if (!type.ok()) return false;
      auto data = r.read_bytes(n);
      if (!data.ok()) return false;
      append_ext(o, static_cast<std::int8_t>((*type)[0]), *data);
    } else {
      return false;  // 0xc1
    }

    // One value is complete: step the containers it completes.
    for (;;) {
      if (frames.empty()) return r.empty();
      Frame& f = frames.back();
      if (f.map && !f.at_value) {
        if (f.key_buffered) {
          in_key = false;
          f.key_buffered = false;
          append_string(main, key_text);
          key_text.clear();
          key = Sink(&key_text);
        }
        out().put(':');
        f.at_value = true;
        break;
      }
      f.at_value = false;
      if (--f.left > 0) {
        out().put(',');
        break;
      }
      out().put(f.map ? '}' : ']');
      frames.pop_back();
    }
  }
}

// Packed bytes as JSON: their value, else the bytes as an array of numbers.
void append_packed(Sink& out, std::span<const std::uint8_t> bytes) {
  const std::size_t mark = out.size();
  if (write_packed(out, bytes)) return;
  out.truncate(mark);
  append_bytes(out, bytes);
}

// One step of the writer's work list.
struct Step {
  enum Kind { Write, Text, BeginKey, EndKey } kind;
  const mp::Value* value = nullptr;
  const char* text = nullptr;
};

// Iterative, so that the depth of the value costs heap, not stack. A map key
// that is not a string is written to a buffer of its own and then quoted; one
// inside another fails the text. `packed`, when set, is a binary value written
// as append_packed writes its bytes.
bool write_value(Sink& main, const mp::Value& value, const mp::Value* packed) {
  std::string key_text;
  Sink key(&key_text);
  bool in_key = false;
  std::vector<Step> steps{{Step::Write, &value}};
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    Sink& out = in_key ? key : main;
    switch (step.kind) {
      case Step::Text: out.put(step.text); continue;
      case Step::BeginKey:
        if (in_key) return false;
        in_key = true;
        continue;
      case Step::EndKey:
        in_key = false;
        append_string(main, key_text);
        key_text.clear();
        key = Sink(&key_text);
        continue;
      case Step::Write: break;
    }
    if (step.value == packed) {
      if (const auto* bin = packed->get_if<mp::Bin>()) {
        append_packed(out, bin->bytes);
        continue;
      }
    }
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, mp::Nil>) {
            out.put("null");
          } else if constexpr (std::is_same_v<T, bool>) {
            out.put(x ? "true" : "false");
          } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
            append_number(out, x);
          } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            append_float(out, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            append_string(out, x);
          } else if constexpr (std::is_same_v<T, mp::Bin>) {
            append_bytes(out, x.bytes);
          } else if constexpr (std::is_same_v<T, mp::Ext>) {
            append_ext(out, x.type, x.data);
          } else if constexpr (std::is_same_v<T, mp::Array>) {
            out.put('[');
            steps.push_back({Step::Text, nullptr, "]"});
            for (std::size_t i = x.size(); i-- > 0;) {
              steps.push_back({Step::Write, &x[i]});
              if (i) steps.push_back({Step::Text, nullptr, ","});
            }
          } else {
            static_assert(std::is_same_v<T, mp::Map>);
            out.put('{');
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
  return true;
}

std::optional<std::string> event_text(const mp::Value& event, const mp::Value* packed) {
  return write_twice([&](Sink& sink) { return write_value(sink, event, packed); });
}

}  // namespace

std::string FilterError::message() const { return cause ? text + ": " + *cause : text; }

Result<Bytes, FilterError> pack_value(const UserData& user_data) {
  if (const auto* b = std::get_if<Bytes>(&user_data)) return *b;
  Bytes out;
  ByteWriter w(out);
  if (auto s = mp::write_json(w, std::get<Json>(user_data), kFilterMaxDepth); !s.ok())
    return err(FilterError{kPacking, s.error().message()});
  return out;
}

mp::Value unpack_value(std::span<const std::uint8_t> bytes) {
  auto v = mp::decode_value(bytes, kFilterMaxDepth);
  if (v.ok()) return std::move(v).value();
  return mp::Value(mp::Bin{Bytes(bytes.begin(), bytes.end())});
}

std::optional<std::string> value_to_json_text(const mp::Value& value) { return event_text(value, nullptr); }

std::string packed_to_json_text(std::span<const std::uint8_t> bytes) {
  return *write_twice([&](Sink& sink) {
    append_packed(sink, bytes);
    return true;
  });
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
  auto doc = read_ordered_json(text);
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
  // The payload the event carries, written unpacked with the event's text.
  mutable const mp::Value* packed = nullptr;

  void unpack_later(mp::Value& slot, Bytes bytes) const {
    slot = mp::Bin{std::move(bytes)};
    packed = &slot;
  }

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
      unpack_later(*user_data, std::move(*out));
    } else if (!out->empty()) {
      fields.emplace_back(mp::Value("user_data"), mp::Value());
      unpack_later(fields.back().second, std::move(*out));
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
    unpack_later(*user_data, std::move(*out));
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
    unpack_later(*message, std::move(*out));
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

  Incoming incoming{*hooks_, room_};
  if (auto done = incoming.apply(*name, *fields); !done.ok()) {
    VORN_DEBUG(kLog, "dropped {} event: {}", *name, done.error().message());
    return std::nullopt;
  }
  auto text = event_text(event, incoming.packed);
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
