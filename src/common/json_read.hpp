// Reads a JSON text into a DOM without exceptions, with a nesting limit, and
// reports the members named more than once (the DOM keeps the last one) so that
// struct readers can reject duplicate fields. Objects either sort their members
// (nlohmann::json) or keep them in the order given (nlohmann::ordered_json).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vorn {

struct JsonError {
  std::string text;
  std::string message() const { return text; }
  bool operator==(const JsonError&) const = default;
};

// Which members were given more than once: each (object, name) once, however
// often it was repeated. An object is known by its member table, which stays
// where it is while the document is moved, so the lookups hold for the
// document read along with them.
class RepeatedMembers {
 public:
  // Whether `object` (a node of the document) was given `name` more than once.
  bool contains(const nlohmann::json& object, std::string_view name) const;
  bool contains(const nlohmann::ordered_json& object, std::string_view name) const;
  // False when it was recorded already.
  bool add(const nlohmann::json& object, std::string_view name);
  bool add(const nlohmann::ordered_json& object, std::string_view name);
  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }

 private:
  std::set<std::pair<const void*, std::string>> members_;
};

template <class Json>
struct BasicJsonDocument {
  Json value;
  std::vector<std::string> repeated_keys;  // top-level object members given twice
  RepeatedMembers repeated;                // at every level
};
using JsonDocument = BasicJsonDocument<nlohmann::json>;
using OrderedJsonDocument = BasicJsonDocument<nlohmann::ordered_json>;

inline constexpr std::size_t kJsonMaxDepth = 128;

Result<JsonDocument, JsonError> read_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
// The same with the members of each object in the order given; a repeated
// member stays where it was first given and holds the last value.
Result<OrderedJsonDocument, JsonError> read_ordered_json(std::string_view text,
                                                         std::size_t max_depth = kJsonMaxDepth);

// The parser's message for `e` without the input it quotes.
std::string json_parse_error_text(const nlohmann::detail::exception& e);

// Describes a value in type-error messages: "integer `5`", "string \"a\"", "map".
std::string describe_json(const nlohmann::json& value);
std::string describe_json(const nlohmann::ordered_json& value);

}  // namespace vorn
