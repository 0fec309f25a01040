// QPACK field-section coding (RFC 9204) with the static table only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "transport/buffer_chain.hpp"

namespace vorn::h3 {

struct QpackError {
  enum class Kind {
    Malformed,             // bad integer, index out of range, unknown pseudo-header, bad Huffman
    UnexpectedEnd,         // ends inside an integer or string, or shorter than its prefix
    NotSupported,          // dynamic-table reference or non-zero Required Insert Count
    RepeatedPseudoHeader,
    InvalidHeaderName,
    InvalidHeaderValue,
  };
  Kind kind = Kind::Malformed;

  static QpackError of(Kind k) { return {k}; }
  std::string message() const;
  bool operator==(const QpackError&) const = default;
};

inline constexpr std::string_view kInvalidHeaderNameText = "invalid header name";
inline constexpr std::string_view kInvalidHeaderValueText = "invalid header value";

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

// RFC 9204 Appendix A, indices 0 to 98.
extern const std::array<StaticEntry, 99> kStaticTable;

// A name or value from a field line: a static-table string or an owned copy.
class FieldText {
 public:
  static FieldText from_static(std::string_view s) { return FieldText(s); }
  explicit FieldText(std::string owned) : v_(std::move(owned)) {}

  bool is_static() const { return v_.index() == 0; }
  std::string_view view() const {
    return is_static() ? std::get<0>(v_) : std::string_view(std::get<1>(v_));
  }
  std::string into_string() && {
    return is_static() ? std::string(std::get<0>(v_)) : std::move(std::get<1>(v_));
  }

 private:
  explicit FieldText(std::string_view s) : v_(s) {}
  std::variant<std::string_view, std::string> v_;
};

struct FieldLine {
  FieldText name;
  FieldText value;
};

// Bytes allowed in a header value: >= 0x20 or HTAB, never 0x7f.
bool is_valid_header_value(std::string_view v);
// A non-empty RFC 9110 token without upper-case letters.
bool is_valid_header_name(std::string_view n);

struct PseudoHeaders {
  std::optional<std::string> method;
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::optional<std::string> path;
  std::optional<std::string> protocol;
  std::optional<std::string> status;

  // The field named by a pseudo-header name such as ":path"; null if unknown.
  std::optional<std::string>* field(std::string_view name);
  // Present fields as (name, value), in the order above.
  std::vector<std::pair<std::string_view, std::string_view>> entries() const;
  bool operator==(const PseudoHeaders&) const = default;
};

// Ordered multimap: names in first-insertion order, each with its values in
// arrival order.
class HeaderMap {
 public:
  void append(std::string name, std::string value);

  // The first value under `name`, or null.
  const std::string* get(std::string_view name) const;
  std::span<const std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }

  // Number of values.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Every (name, value) in iteration order.
  std::vector<std::pair<std::string_view, std::string_view>> entries() const;
  bool operator==(const HeaderMap& o) const { return groups_ == o.groups_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> groups_;
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t count_ = 0;
};

// A decoded HEADERS payload.
struct HeaderSection {
  PseudoHeaders pseudo;
  HeaderMap headers;
  bool operator==(const HeaderSection&) const = default;
};

// Iterates over the field lines of one section (after its two-byte prefix).
// Each step yields a line or an error; after an error it yields nothing more.
class HeadersDecoder {
 public:
  explicit HeadersDecoder(Cursor lines) : in_(lines) {}
  std::optional<Result<FieldLine, QpackError>> next();

 private:
  Result<FieldLine, QpackError> decode_line(std::uint8_t first);
  Cursor in_;
  bool failed_ = false;
};

// Decodes a whole HEADERS payload; `payload` is limited to the frame's length.
Result<HeaderSection, QpackError> decode_field_section(Cursor payload);

// Prefixed integer (RFC 7541 section 5.1): `flags` holds the bits above the
// N-bit prefix of the first byte.
void encode_prefixed_int(std::uint8_t flags, unsigned prefix_bits, std::uint64_t value,
                         std::vector<std::uint8_t>& out);
// String literal with an N-bit length prefix, never Huffman-coded.
void encode_string(std::uint8_t flags, unsigned prefix_bits, std::string_view bytes, std::vector<std::uint8_t>& out);

enum class MatchKind : std::uint8_t { None = 0, Name = 1, Full = 2 };
struct SearchResult {
  MatchKind kind = MatchKind::None;
  std::size_t index = 0;
  bool operator==(const SearchResult&) const = default;
};

// The first full match, else the first name match, else None.
SearchResult search(std::string_view name, std::string_view value,
                    std::span<const StaticEntry> table = kStaticTable);

void encode_field_line(std::string_view name, std::string_view value, std::vector<std::uint8_t>& out);
// Prefix 0x00 0x00, the present pseudo-headers, then the header map.
void encode_field_section(const HeaderSection& section, std::vector<std::uint8_t>& out);

}  // namespace vorn::h3
