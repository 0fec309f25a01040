/*
 * Decodes and encodes QPACK field sections that use only the static table. decode_field_section
 * checks the two-byte prefix and pulls lines from a HeadersDecoder. It then sorts pseudo-headers
 * into PseudoHeaders and the rest into HeaderMap, refusing bad names, bad values, unknown
 * pseudo-headers and repeated pseudo-headers. Encoding writes a zero prefix and then each line in
 * its shortest static-table form: indexed, name reference, or literal name. Literals are never
 * Huffman-coded. HeaderMap groups repeated names under their first position.
 */
#include "transport/qpack.hpp"

#include "transport/qpack_huffman.hpp"

namespace vorn::h3 {

// The position in this array is the wire index used by static_entry and search, so entries must
// not be reordered.
const std::array<StaticEntry, 99> kStaticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// The final return covers a kind outside the enumerators.
std::string QpackError::message() const {
  switch (kind) {
    case Kind::Malformed: return "malformed";
    case Kind::UnexpectedEnd: return "unexpected end";
    case Kind::NotSupported: return "not supported";
    case Kind::RepeatedPseudoHeader: return "repeated pseudo-header";
    case Kind::InvalidHeaderName: return std::string(kInvalidHeaderNameText);
    case Kind::InvalidHeaderValue: return std::string(kInvalidHeaderValueText);
  }
  return "malformed";
}

// Rejects control bytes other than tab, and DEL. Bytes 0x80 and above pass.
bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Only lowercase letters, digits and the listed symbols pass. An uppercase name or an empty name
// is refused.
bool is_valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Returns the slot so the caller can both detect a repeat and fill it. An unknown pseudo-header
// name gives nullptr.
std::optional<std::string>* PseudoHeaders::field(std::string_view name) {
  if (name == ":method") return &method;
  if (name == ":scheme") return &scheme;
  if (name == ":authority") return &authority;
  if (name == ":path") return &path;
  if (name == ":protocol") return &protocol;
  if (name == ":status") return &status;
  return nullptr;
}

// Always yields the fixed order method, scheme, authority, path, protocol, status, whatever the
// decode order was. The views point into this object's strings.
std::vector<std::pair<std::string_view, std::string_view>> PseudoHeaders::entries() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  const std::pair<std::string_view, const std::optional<std::string>*> all[] = {
      {":method", &method}, {":scheme", &scheme},     {":authority", &authority},
      {":path", &path},     {":protocol", &protocol}, {":status", &status},
  };
  for (const auto& [name, v] : all) {
    if (v->has_value()) out.emplace_back(name, **v);
  }
  return out;
}

// count_ counts every value so entries() can reserve once. Repeats join the group of the first
// occurrence: a=1, b=2, a=3 give groups a:[1,3], b:[2], and entries() yields a=1, a=3, b=2.
void HeaderMap::append(std::string name, std::string value) {
  ++count_;
  auto it = index_.find(name);
  if (it != index_.end()) {
    groups_[it->second].second.push_back(std::move(value));
    return;
  }
  index_.emplace(name, groups_.size());
  groups_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

const std::string* HeaderMap::get(std::string_view name) const {
  auto values = get_all(name);
  return values.empty() ? nullptr : &values.front();
}

// The returned span points into groups_, so a later append can leave it dangling.
std::span<const std::string> HeaderMap::get_all(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return {};
  return groups_[it->second].second;
}

std::vector<std::pair<std::string_view, std::string_view>> HeaderMap::entries() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(count_);
  for (const auto& [name, values] : groups_) {
    for (const auto& v : values) out.emplace_back(name, v);
  }
  return out;
}

namespace {

using Kind = QpackError::Kind;

QpackError qerr(Kind k) { return QpackError::of(k); }

// The rest of a prefixed integer whose first byte is `first`. At most nine
// continuation bytes; a ninth that still continues is malformed.
Result<std::uint64_t, QpackError> read_prefixed_int(Cursor& in, std::uint8_t first, unsigned prefix_bits) {
  // With 6 prefix bits the mask is 63. Any smaller value fits in the first byte and needs no
  // continuation.
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  std::uint64_t value = first & mask;
  if (value < mask) return value;
  for (unsigned i = 0; i < 9; ++i) {
    auto b = in.read_u8();
    if (!b) return err(qerr(Kind::UnexpectedEnd));
    // Each continuation adds 7 more bits at a higher shift. With prefix 6, a first byte of 0x3f
    // followed by 0x0a gives 63 + 10 = 73.
    value += std::uint64_t{*b & 0x7fu} << (7 * i);
    if (!(*b & 0x80)) return value;
  }
  return err(qerr(Kind::Malformed));
}

// A string literal whose length prefix is the low `prefix_bits` of `first`
// and whose Huffman flag is the bit just above them.
Result<std::string, QpackError> read_string(Cursor& in, std::uint8_t first, unsigned prefix_bits) {
  // With prefix 7 the flag is 0x80, and with prefix 3 it is 0x08.
  const bool huffman = first & (1u << prefix_bits);
  const std::uint64_t len = VORN_TRY(read_prefixed_int(in, first, prefix_bits));
  // The length is checked first, so the dereference of read_vec below cannot fail.
  if (len > in.remaining()) return err(qerr(Kind::UnexpectedEnd));
  std::vector<std::uint8_t> raw = *in.read_vec(static_cast<std::size_t>(len));
  if (!huffman) return std::string(raw.begin(), raw.end());
  auto decoded = huffman_decode(raw);
  if (!decoded) return err(qerr(Kind::Malformed));
  return std::move(*decoded);
}

Result<std::string, QpackError> read_value(Cursor& in) {
  auto first = in.read_u8();
  if (!first) return err(qerr(Kind::UnexpectedEnd));
  return read_string(in, *first, 7);
}

Result<const StaticEntry*, QpackError> static_entry(std::uint64_t index) {
  if (index >= kStaticTable.size()) return err(qerr(Kind::Malformed));
  return &kStaticTable[static_cast<std::size_t>(index)];
}

}  // namespace

std::optional<Result<FieldLine, QpackError>> HeadersDecoder::next() {
  // After the first error the decoder yields nothing more. It also yields nothing at the end of
  // input.
  if (failed_) return std::nullopt;
  auto first = in_.read_u8();
  if (!first) return std::nullopt;
  auto line = decode_line(*first);
  if (!line.ok()) failed_ = true;
  return line;
}

Result<FieldLine, QpackError> HeadersDecoder::decode_line(std::uint8_t b) {
  // Bit 0x40 (T) marks a static-table index; dynamic-table references are refused.
  if (b & 0x80) {  // 1Txxxxxx: indexed field line
    if (!(b & 0x40)) return err(qerr(Kind::NotSupported));
    const std::uint64_t index = VORN_TRY(read_prefixed_int(in_, b, 6));
    const StaticEntry* e = VORN_TRY(static_entry(index));
    return FieldLine{FieldText::from_static(e->name), FieldText::from_static(e->value)};
  }
  if (b & 0x40) {  // 01NTxxxx: literal with name reference
    // Bit 0x10 (T) marks a static name; the N bit at 0x20 is not examined.
    if (!(b & 0x10)) return err(qerr(Kind::NotSupported));
    const std::uint64_t index = VORN_TRY(read_prefixed_int(in_, b, 4));
    const StaticEntry* e = VORN_TRY(static_entry(index));
    std::string value = VORN_TRY(read_value(in_));
    return FieldLine{FieldText::from_static(e->name), FieldText(std::move(value))};
  }
  if (b & 0x20) {  // 001NHxxx: literal with literal name
    // The name's length has a 3-bit prefix, and its Huffman flag is bit 0x08.
    std::string name = VORN_TRY(read_string(in_, b, 3));
    std::string value = VORN_TRY(read_value(in_));
    return FieldLine{FieldText(std::move(name)), FieldText(std::move(value))};
  }
  // 0001xxxx and 0000xxxx: post-base references
  return err(qerr(Kind::NotSupported));
}

Result<HeaderSection, QpackError> decode_field_section(Cursor payload) {
  // The first byte (Required Insert Count) must be zero, since no dynamic table is kept.
  if (payload.remaining() < 2) return err(qerr(Kind::UnexpectedEnd));
  if (*payload.read_u8() != 0) return err(qerr(Kind::NotSupported));
  payload.advance(1);  // Delta Base, meaningless without a dynamic table

  HeaderSection section;
  HeadersDecoder lines(payload);
  while (auto line = lines.next()) {
    if (!line->ok()) return err(line->error());
    FieldLine& f = line->value();
    // Values are checked for every line. Names are checked only for regular headers, because
    // pseudo-header names are matched by field().
    if (!is_valid_header_value(f.value.view())) return err(qerr(Kind::InvalidHeaderValue));
    const std::string_view name = f.name.view();
    // A leading ':' marks a pseudo-header. An unknown one is Malformed, and a second copy of one
    // is RepeatedPseudoHeader.
    if (!name.empty() && name.front() == ':') {
      std::optional<std::string>* slot = section.pseudo.field(name);
      if (!slot) return err(qerr(Kind::Malformed));
      if (slot->has_value()) return err(qerr(Kind::RepeatedPseudoHeader));
      *slot = std::move(f.value).into_string();
      continue;
    }
    if (!is_valid_header_name(name)) return err(qerr(Kind::InvalidHeaderName));
    section.headers.append(std::move(f.name).into_string(), std::move(f.value).into_string());
  }
  return section;
}

void encode_prefixed_int(std::uint8_t flags, unsigned prefix_bits, std::uint64_t value,
                         std::vector<std::uint8_t>& out) {
  // Values of mask or more write the mask, then the remainder in 7-bit groups, lowest group first.
  // With prefix 6 and flags 0xc0, the value 73 becomes 0xff 0x0a.
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  if (value < mask) {
    out.push_back(static_cast<std::uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(flags | mask));
  value -= mask;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void encode_string(std::uint8_t flags, unsigned prefix_bits, std::string_view bytes, std::vector<std::uint8_t>& out) {
  // Clears the Huffman flag, so strings are always written raw.
  flags = static_cast<std::uint8_t>(flags & ~(1u << prefix_bits));
  encode_prefixed_int(flags, prefix_bits, bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Returns the first full match if there is one, else the first name-only match, else a
// value-initialised SearchResult.
SearchResult search(std::string_view name, std::string_view value, std::span<const StaticEntry> table) {
  std::optional<std::size_t> name_match;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name != name) continue;
    if (table[i].value == value) return {MatchKind::Full, i};
    if (!name_match) name_match = i;
  }
  if (name_match) return {MatchKind::Name, *name_match};
  return {};
}

void encode_field_line(std::string_view name, std::string_view value, std::vector<std::uint8_t>& out) {
  const SearchResult m = search(name, value);
  switch (m.kind) {
    case MatchKind::Full:
      // For example, ":method: POST" matches index 20 and is written as the single byte 0xd4.
      encode_prefixed_int(0xc0, 6, m.index, out);
      return;
    case MatchKind::Name:
      // 0x50 is a name reference with T set. "content-type: text/xml" refers to index 44, which is
      // at least 15, so it is written as 0x5f 0x1d before the value.
      encode_prefixed_int(0x50, 4, m.index, out);
      encode_string(0x00, 7, value, out);
      return;
    case MatchKind::None:
      // 0x20 marks a literal name, with its length in a 3-bit prefix.
      encode_string(0x20, 3, name, out);
      encode_string(0x00, 7, value, out);
      return;
  }
}

void encode_field_section(const HeaderSection& section, std::vector<std::uint8_t>& out) {
  // Required Insert Count 0 and Delta Base 0, the only prefix decode_field_section accepts.
  out.push_back(0x00);
  out.push_back(0x00);
  // Pseudo-headers are written before the regular headers.
  for (const auto& [name, value] : section.pseudo.entries()) encode_field_line(name, value, out);
  for (const auto& [name, value] : section.headers.entries()) encode_field_line(name, value, out);
}

}  // namespace vorn::h3
