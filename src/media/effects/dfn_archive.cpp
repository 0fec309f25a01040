/*
 * Checks a gzipped tar of a DeepFilterNet3 model in memory without extracting it. gunzip inflates
 * the first gzip member under a 256 MiB cap. tar_members walks the 512-byte headers into name and
 * data spans that point into that buffer. check_dfn_model_archive then matches members by base
 * name against the three networks, config.ini and the optional version.txt. The networks get only
 * a leading-byte ONNX check, while config.ini is parsed as INI and must hold every required key
 * with a rate, hop and FFT size that fit the runtime.
 */
#include "media/effects/dfn_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace vorn::media {

namespace {

// Bounds on what the check reads: the shipped archive is about 8 MB
// compressed and 9 MB inflated.
constexpr std::size_t kMaxInflatedBytes = std::size_t(256) << 20;
// Checked against the config.ini member before it is parsed; anything larger is refused with
// ConfigTooLarge.
constexpr std::size_t kMaxConfigBytes = std::size_t(1) << 20;

using E = DfnArchiveError;

}  // namespace

std::string DfnArchiveError::message() const {
  return std::visit(
      Overloaded{
          [](const NotGzip&) -> std::string { return "not a gzip file"; },
          [](const InflateStart&) -> std::string { return "cannot start inflating"; },
          [](const InflatesTooLarge&) -> std::string { return "inflates beyond 256 MiB"; },
          [](const TruncatedGzip&) -> std::string { return "truncated gzip data"; },
          [](const CorruptGzip& e) {
            return fmt::format("corrupt gzip data ({})", e.reason.empty() ? "unknown error" : e.reason);
          },
          [](const BadTarHeader& e) { return fmt::format("bad tar header at offset {}", e.offset); },
          [](const BadTarSize& e) { return fmt::format("bad tar member size at offset {}", e.offset); },
          [](const TruncatedTar&) -> std::string { return "truncated tar data"; },
          [](const NotRegularFile& e) { return fmt::format("member {} is not a regular file", e.member); },
          [](const UnexpectedMember& e) { return fmt::format("unexpected member {}", e.member); },
          [](const DuplicateMember& e) { return fmt::format("member {} appears twice", e.member); },
          [](const MissingMember& e) { return fmt::format("missing member {}", e.member); },
          [](const NotOnnx& e) { return fmt::format("{} is not an ONNX model", e.member); },
          [](const ConfigTooLarge&) -> std::string { return "config.ini is too large"; },
          [](const ConfigKeyMissing& e) { return fmt::format("config.ini lacks [{}] {}", e.section, e.key); },
          [](const ConfigNotWholeNumber& e) {
            return fmt::format("config.ini: [{}] {} is not a whole number: {}", e.section, e.key, e.value);
          },
          [](const ConfigNotNumber& e) {
            return fmt::format("config.ini: [{}] {} is not a number: {}", e.section, e.key, e.value);
          },
          [](const WrongModel& e) {
            return fmt::format("config.ini names model {}, expected deepfilternet3", e.model);
          },
          [](const WrongSampleRate& e) {
            return fmt::format("model runs at {} Hz, expected {}", e.sample_rate, kDfnSampleRate);
          },
          [](const HopMismatch& e) { return fmt::format("model expects {} samples per frame", e.hop); },
          [](const FftTooSmall& e) { return fmt::format("fft_size {} is below twice the hop", e.fft_size); },
      },
      error);
}

namespace {

Result<std::vector<std::uint8_t>, DfnArchiveError> gunzip(std::span<const std::uint8_t> gz) {
  // Refuses input shorter than a 10-byte gzip header plus its 8-byte trailer, or input lacking the
  // gzip magic bytes and the deflate method (8).
  if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8) return err(E{E::NotGzip{}});
  z_stream zs{};
  // 16 + MAX_WBITS tells zlib to expect and verify a gzip wrapper, using the largest window.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return err(E{E::InflateStart{}});
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 1 << 16> chunk;
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  bool too_large = false;
  // Inflates in 64 KiB steps and checks the cap after each one, so the buffer can exceed
  // kMaxInflatedBytes by up to one chunk before the loop stops.
  while (rc == Z_OK && !too_large) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);  // Z_BUF_ERROR: the input ended early
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    too_large = out.size() > kMaxInflatedBytes;
  }
  // The reason is taken before inflateEnd so that CorruptGzip can carry it; a null msg becomes
  // empty, which message() shows as unknown error.
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (too_large) return err(E{E::InflatesTooLarge{}});
  // The runtime reads the first gzip member only; so does this check.
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR || rc == Z_OK) return err(E{E::TruncatedGzip{}});
  return err(E{E::CorruptGzip{std::move(msg)}});
}

// Reads a NUL-padded header field, stopping at the first NUL or after length bytes, so a field
// that fills its width needs no terminator.
std::string_view field(std::span<const std::uint8_t> header, std::size_t offset, std::size_t length) {
  const char* p = reinterpret_cast<const char*>(header.data() + offset);
  return {p, strnlen(p, length)};
}

// Strips spaces and NULs from both ends, treats an all-blank field as 0 and fails on any other
// non-octal character. For example, "0000644\0" gives 420.
std::optional<std::uint64_t> octal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  if (s.empty()) return std::uint64_t{0};
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Sums all 512 header bytes with the 8-byte checksum field counted as spaces. Both the unsigned
// sum and the signed-char sum are accepted.
bool header_checksum_ok(std::span<const std::uint8_t> header) {
  auto stored = octal(field(header, 148, 8));
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    const std::uint8_t b = (i >= 148 && i < 156) ? ' ' : header[i];
    unsigned_sum += b;
    signed_sum += static_cast<std::int8_t>(b);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view records) {
  std::optional<std::string> path;
  while (!records.empty()) {
    std::size_t len = 0;
    // Each record is "<len> <key>=<value>\n", where len counts the whole record including its
    // digits and newline; "20 path=ab/enc.onnx\n" is 20 bytes.
    auto [p, ec] = std::from_chars(records.data(), records.data() + records.size(), len);
    // A malformed length ends parsing and keeps any path already found; a later path record
    // overrides an earlier one.
    if (ec != std::errc() || len == 0 || len > records.size()) break;
    std::string_view record = records.substr(0, len);
    records.remove_prefix(len);
    auto space = record.find(' ');
    auto eq = record.find('=');
    if (space == std::string_view::npos || eq == std::string_view::npos || eq < space) continue;
    std::string_view key = record.substr(space + 1, eq - space - 1);
    std::string_view value = record.substr(eq + 1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    if (key == "path") path = std::string(value);
  }
  return path;
}

// data points into the inflated buffer, so a Member must not outlive that buffer.
struct Member {
  std::string name;
  std::span<const std::uint8_t> data;
};

// The regular-file members of a tar stream; directories are skipped, any other
// kind of member is refused.
Result<std::vector<Member>, DfnArchiveError> tar_members(std::span<const std::uint8_t> tar) {
  std::vector<Member> members;
  std::optional<std::string> next_name;
  std::size_t offset = 0;
  while (offset + 512 <= tar.size()) {
    auto header = tar.subspan(offset, 512);
    // An all-zero block ends the archive, and nothing after it is read.
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) return members;
    if (!header_checksum_ok(header)) return err(E{E::BadTarHeader{offset}});
    auto size = octal(field(header, 124, 12));
    if (!size) return err(E{E::BadTarSize{offset}});
    const std::size_t data_at = offset + 512;
    // Compared against the remaining bytes rather than summed with data_at, so a huge size read
    // from the header cannot wrap around.
    if (*size > tar.size() - data_at) return err(E{E::TruncatedTar{}});
    auto data = tar.subspan(data_at, static_cast<std::size_t>(*size));
    // Data is padded to the next 512-byte boundary: a 1000-byte member moves offset on by 512 +
    // 1024.
    offset = data_at + ((static_cast<std::size_t>(*size) + 511) / 512) * 512;

    std::string name(field(header, 0, 100));
    // The prefix is joined only for the POSIX magic "ustar" followed by NUL; the GNU form, which
    // has a space after "ustar", keeps the bare name.
    if (field(header, 257, 6) == "ustar" && header[262] == 0) {
      std::string_view prefix = field(header, 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    const char type = static_cast<char>(header[156]);
    // Pax and GNU long-name entries never become members; a name they carry replaces the name of
    // the next real header.
    switch (type) {
      case 'x': {  // pax header for the next member
        auto path = pax_path({reinterpret_cast<const char*>(data.data()), data.size()});
        if (path) next_name = std::move(path);
        continue;
      }
      case 'g':  // pax global header
        continue;
      case 'L':  // GNU long name for the next member
        next_name = std::string(reinterpret_cast<const char*>(data.data()),
                                strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
        continue;
      default: break;
    }
    // A pending long name is used once and then cleared, even when that next entry is a skipped
    // directory.
    if (next_name) name = *std::exchange(next_name, std::nullopt);
    if (type == '5') continue;
    // '0', '\0' and '7' are accepted as regular files, while links, devices and other types are
    // refused.
    if (type != '0' && type != '\0' && type != '7') {
      return err(E{E::NotRegularFile{std::move(name)}});
    }
    members.push_back({std::move(name), data});
  }
  // Reached only when no zero block was seen. Ending exactly on a boundary is accepted; a short
  // tail, or padding that runs past the end, counts as truncation.
  if (offset != tar.size() && offset + 512 > tar.size()) return err(E{E::TruncatedTar{}});
  return members;
}

// Also strips carriage returns, so CRLF files parse like LF files.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

using Ini = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Skips blank lines and lines starting with '#' or ';'. A "[name]" line switches the section, and
// a key=value line splits at its first '='. Keys that come before any section go under the empty
// section name, and a repeated key keeps its last value.
Ini parse_ini(std::string_view text) {
  Ini ini;
  std::string section;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(trim(line.substr(1, line.size() - 2)));
      ini[section];
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    ini[section][std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return ini;
}

const std::string* ini_value(const Ini& ini, std::string_view section, std::string_view key) {
  auto s = ini.find(section);
  if (s == ini.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

// The whole trimmed value must be a base-10 integer that fits 32 bits; "-1", "48000.0" and "1e5"
// are refused.
Result<std::uint32_t, DfnArchiveError> ini_uint(const Ini& ini, std::string_view section, std::string_view key) {
  const std::string* v = ini_value(ini, section, key);
  if (v == nullptr) return err(E{E::ConfigKeyMissing{std::string(section), std::string(key)}});
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) {
    return err(E{E::ConfigNotWholeNumber{std::string(section), std::string(key), *v}});
  }
  return n;
}

// Only validates: the whole value must parse as a finite double, and the number is then discarded.
Status<DfnArchiveError> ini_number(const Ini& ini, std::string_view section, std::string_view key) {
  const std::string* v = ini_value(ini, section, key);
  if (v == nullptr) return err(E{E::ConfigKeyMissing{std::string(section), std::string(key)}});
  double d = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
  if (ec != std::errc() || end != v->data() + v->size() || !std::isfinite(d)) {
    return err(E{E::ConfigNotNumber{std::string(section), std::string(key), *v}});
  }
  return {};
}

// Every listed key must be present and well-formed, though only sr, hop_size and fft_size are
// kept. Key problems are reported first, then the model name, then the rate, hop and FFT size, in
// that order.
Result<DfnModelInfo, DfnArchiveError> check_config(std::string_view text) {
  const Ini ini = parse_ini(text);
  DfnModelInfo info;
  info.sample_rate = VORN_TRY(ini_uint(ini, "df", "sr"));
  info.hop_size = VORN_TRY(ini_uint(ini, "df", "hop_size"));
  info.fft_size = VORN_TRY(ini_uint(ini, "df", "fft_size"));
  for (std::string_view key : {"nb_erb", "nb_df", "df_order", "df_lookahead", "min_nb_erb_freqs"}) {
    VORN_TRY(ini_uint(ini, "df", key));
  }
  for (std::string_view key : {"norm_tau", "lsnr_min", "lsnr_max"}) VORN_TRY(ini_number(ini, "df", key));
  VORN_TRY(ini_uint(ini, "deepfilternet", "conv_lookahead"));
  const std::string* model = ini_value(ini, "train", "model");
  if (model == nullptr) return err(E{E::ConfigKeyMissing{"train", "model"}});
  if (*model != "deepfilternet3") {
    return err(E{E::WrongModel{*model}});
  }
  if (info.sample_rate != kDfnSampleRate) {
    return err(E{E::WrongSampleRate{info.sample_rate}});
  }
  if (info.hop_size != kDfnHop) return err(E{E::HopMismatch{info.hop_size}});
  if (info.fft_size < 2 * info.hop_size) {
    return err(E{E::FftTooSmall{info.fft_size}});
  }
  return info;
}

// Members are matched by this base name, so the archive may place them in any directory.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Members the runtime reads; version.txt is optional.
constexpr std::array<std::string_view, 3> kNetworks = {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"};
constexpr std::string_view kConfig = "config.ini";
constexpr std::string_view kVersion = "version.txt";

}  // namespace

Result<DfnModelInfo, DfnArchiveError> check_dfn_model_archive(std::span<const std::uint8_t> gz) {
  const auto tar = VORN_TRY(gunzip(gz));
  const auto members = VORN_TRY(tar_members(tar));
  // Keyed by base name, so two members with the same file name in different directories count as a
  // duplicate.
  std::map<std::string_view, const Member*> found;
  for (const Member& m : members) {
    std::string_view base = base_name(m.name);
    const bool known = base == kConfig || base == kVersion ||
                       std::find(kNetworks.begin(), kNetworks.end(), base) != kNetworks.end();
    if (!known) return err(E{E::UnexpectedMember{m.name}});
    if (!found.emplace(base, &m).second) return err(E{E::DuplicateMember{std::string(base)}});
  }
  for (std::string_view net : kNetworks) {
    auto it = found.find(net);
    if (it == found.end()) return err(E{E::MissingMember{std::string(net)}});
    // An ONNX model is a protobuf that opens with field 1 (ir_version, a varint).
    const auto& data = it->second->data;
    // Members shorter than 16 bytes are refused, and otherwise only the first byte is examined.
    if (data.size() < 16 || data[0] != 0x08) return err(E{E::NotOnnx{std::string(net)}});
  }
  // version.txt is allowed but never read.
  auto config = found.find(kConfig);
  if (config == found.end()) return err(E{E::MissingMember{std::string(kConfig)}});
  const auto& text = config->second->data;
  if (text.size() > kMaxConfigBytes) return err(E{E::ConfigTooLarge{}});
  return check_config({reinterpret_cast<const char*>(text.data()), text.size()});
}

}  // namespace vorn::media
