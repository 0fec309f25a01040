#include "common/json_read.hpp"

#include <fmt/format.h>

#include <utility>

namespace vorn {
namespace {

using nlohmann::json;

using Path = std::vector<std::string>;

// Builds the DOM from SAX events; containers that are still open sit on `stack_`.
class DomBuilder {
 public:
  explicit DomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json(json::binary_t(std::move(v)))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    if (top.node->contains(k)) {
      Path p = path();
      p.push_back(k);
      repeated_.paths.push_back(std::move(p));
    }
    top.key = k;
    top.member = &(*top.node)[k];
    return true;
  }

  // The parser's text without the input it quotes ("; last read: '...'"): the
  // text may be a credential, and the error says where it broke all the same.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    constexpr std::string_view kQuote = "; last read: '";
    constexpr std::string_view kExpected = "'; expected ";
    const auto quote = what.find(kQuote);
    if (quote == std::string_view::npos) {
      error_ = std::string(what);
    } else {
      error_ = std::string(what.substr(0, quote));
      const auto expected = what.rfind(kExpected);
      if (expected != std::string_view::npos && expected >= quote + kQuote.size())
        error_ += what.substr(expected + 1);
    }
    return false;
  }

  Result<JsonDocument, JsonError> finish(bool parsed) && {
    if (!parsed) return err(JsonError{error_.empty() ? std::string("invalid JSON") : error_});
    JsonDocument doc{std::move(root_), {}, std::move(repeated_)};
    for (const auto& p : doc.repeated.paths)
      if (p.size() == 1) doc.repeated_keys.push_back(p.front());
    return doc;
  }

 private:
  struct Frame {
    json* node;
    json* member = nullptr;  // object: the member the next value fills
    std::string key;         // object: that member's name
  };

  // Member names and array indices leading to the innermost open container.
  Path path() const {
    Path p;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      p.push_back(f.node->is_array() ? std::to_string(f.node->size() - 1) : f.key);
    }
    return p;
  }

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

  bool open(json&& container) {
    if (stack_.size() >= max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Frame{place(std::move(container)), nullptr, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  json root_;
  RepeatedMembers repeated_;
  std::string error_;
};

}  // namespace

bool RepeatedMembers::contains(const std::vector<std::string>& path) const {
  for (const auto& p : paths)
    if (p == path) return true;
  return false;
}

Result<JsonDocument, JsonError> read_json(std::string_view text, std::size_t max_depth) {
  DomBuilder builder(max_depth);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder).finish(parsed);
}

std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<json::number_integer_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<json::number_unsigned_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<json::number_float_t>());
    case json::value_t::string: return fmt::format("string {:?}", value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "value";
}

}  // namespace vorn
