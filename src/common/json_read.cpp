/*
 * Parses JSON text into an nlohmann DOM by driving the library's SAX parser with DomBuilder.
 * DomBuilder places each value under the innermost open container and records every object member
 * whose name arrives twice. read_json and read_ordered_json run the same read template over the
 * two DOM types, and finish turns the builder's state into a document or a JsonError.
 * describe_json renders a value for type-error messages, and json_parse_error_text strips the
 * quoted input from parser errors.
 */
#include "common/json_read.hpp"

#include <fmt/format.h>

#include <deque>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace vorn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The address of the value's member table, or null when the value is not an object.
template <class Json>
const void* identity(const Json& object) {
  return object.template get_ptr<const typename Json::object_t*>();
}

// Builds the DOM from SAX events; containers that are still open sit on `stack_`.
// An ordered object finds its members by an index of its own while it is open,
// as its member table is searched from the front.
template <class Json>
class DomBuilder {
  static constexpr bool kOrdered = std::is_same_v<Json, ordered_json>;

 public:
  using json = Json;

  explicit DomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(typename json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(typename json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(typename json::number_float_t v, const typename json::string_t&) { return put(json(v)); }
  bool string(typename json::string_t& v) { return put(json(std::move(v))); }
  bool binary(typename json::binary_t& v) { return put(json(typename json::binary_t(std::move(v)))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Points the frame at the slot the next value fills. A name already seen in this object reuses
  // its slot, so the later value overwrites the earlier one, and the pair goes into repeated_. A
  // root-level name reaches repeated_keys_ only on its first repeat, since add returns false after
  // that.
  bool key(typename json::string_t& k) {
    Frame& top = stack_.back();
    if constexpr (kOrdered) {
      auto& staged = top.ordered.members;
      const auto [at, fresh] = top.ordered.index.try_emplace(k, staged.size());
      if (fresh) {
        staged.emplace_back(k, nullptr);
        top.member = &staged.back().second;
        return true;
      }
      if (repeated_.add(*top.node, k) && stack_.size() == 1) repeated_keys_.push_back(k);
      top.member = &staged[at->second].second;
    } else {
      // contains must run before operator[], which inserts the name, or every key would look
      // repeated.
      if (top.node->contains(k) && repeated_.add(*top.node, k) && stack_.size() == 1) repeated_keys_.push_back(k);
      top.member = &(*top.node)[k];
    }
    return true;
  }

  // Without the input the parser quotes: the text may be a credential, and the
  // error says where it broke all the same.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = json_parse_error_text(e);
    return false;
  }

  // Rvalue-qualified because it moves the root and both repeat records out; call it once, after
  // sax_parse returns.
  Result<BasicJsonDocument<json>, JsonError> finish(bool parsed) && {
    if (!parsed) return err(JsonError{error_.empty() ? std::string("invalid JSON") : error_});
    return BasicJsonDocument<json>{std::move(root_), std::move(repeated_keys_), std::move(repeated_)};
  }

 private:
  // An open ordered object's members, moved into it when it closes. Its own
  // member table holds const keys, so growing it would copy every member (and
  // give each nested object a new identity); these move.
  struct OpenMembers {
    std::vector<std::pair<std::string, json>> members;
    std::unordered_map<std::string, std::size_t> index;  // where each member sits
  };

  struct Frame {
    json* node;
    json* member = nullptr;  // object: the member the next value fills
    std::conditional_t<kOrdered, OpenMembers, std::monostate> ordered{};
  };

  // Stores a finished value where it belongs and returns its address: the root when nothing is
  // open, the end of an open array, or else the member slot chosen by the last key call.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    *top.member = std::move(v);
    return top.member;
  }

  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  // Depth counts open containers, so with max_depth 128 the 129th nested array or object fails,
  // and with 0 even a top-level container fails; scalars are never limited.
  bool open(json&& container) {
    if (stack_.size() >= max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    // place must run before push_back so the new container lands in its parent, whose frame is
    // still on top.
    stack_.push_back(Frame{place(std::move(container)), nullptr});
    return true;
  }

  // For ordered objects, moves the staged members into the real member table in the order first
  // given, reserving once so the table is never regrown while it fills.
  bool close() {
    if constexpr (kOrdered) {
      Frame& top = stack_.back();
      if (top.node->is_object()) {
        auto& members = top.node->template get_ref<typename json::object_t&>();
        members.reserve(top.ordered.members.size());
        for (auto& [key, value] : top.ordered.members) members.emplace_back(std::move(key), std::move(value));
      }
    }
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::deque<Frame> stack_;  // a child's node points into its parent's frame
  json root_;
  RepeatedMembers repeated_;
  std::vector<std::string> repeated_keys_;  // of the root, in the order first repeated
  std::string error_;
};

}  // namespace

// Example: "[x] syntax error; last read: 'abc'; expected end of input" loses the bracketed prefix,
// then everything from "; last read: '" up to the last "'; expected ", giving "syntax error;
// expected end of input".
std::string json_parse_error_text(const nlohmann::detail::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  constexpr std::string_view kQuote = "; last read: '";
  constexpr std::string_view kExpected = "'; expected ";
  const auto quote = what.find(kQuote);
  if (quote == std::string_view::npos) return std::string(what);
  std::string text(what.substr(0, quote));
  const auto expected = what.rfind(kExpected);
  // The expected part is kept only when it starts after the quote opens; otherwise just the text
  // before the quote is returned.
  if (expected != std::string_view::npos && expected >= quote + kQuote.size()) text += what.substr(expected + 1);
  return text;
}

// Non-objects have no member table to look up, and an empty set saves building the key string.
bool RepeatedMembers::contains(const json& object, std::string_view name) const {
  if (!object.is_object() || members_.empty()) return false;
  return members_.contains({identity(object), std::string(name)});
}

bool RepeatedMembers::contains(const ordered_json& object, std::string_view name) const {
  if (!object.is_object() || members_.empty()) return false;
  return members_.contains({identity(object), std::string(name)});
}

bool RepeatedMembers::add(const json& object, std::string_view name) {
  return members_.emplace(identity(object), std::string(name)).second;
}

bool RepeatedMembers::add(const ordered_json& object, std::string_view name) {
  return members_.emplace(identity(object), std::string(name)).second;
}

namespace {

template <class Json>
Result<BasicJsonDocument<Json>, JsonError> read(std::string_view text, std::size_t max_depth) {
  DomBuilder<Json> builder(max_depth);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder).finish(parsed);
}

// Both DOM types share nlohmann's value_t, so one switch serves either; discarded and any unlisted
// type fall back to "value".
template <class Json>
std::string describe(const Json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.template get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.template get<typename Json::number_integer_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.template get<typename Json::number_unsigned_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.template get<typename Json::number_float_t>());
    case json::value_t::string: return fmt::format("string {:?}", value.template get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "value";
}

}  // namespace

Result<JsonDocument, JsonError> read_json(std::string_view text, std::size_t max_depth) {
  return read<json>(text, max_depth);
}

Result<OrderedJsonDocument, JsonError> read_ordered_json(std::string_view text, std::size_t max_depth) {
  return read<ordered_json>(text, max_depth);
}

std::string describe_json(const json& value) { return describe(value); }
std::string describe_json(const ordered_json& value) { return describe(value); }

}  // namespace vorn
