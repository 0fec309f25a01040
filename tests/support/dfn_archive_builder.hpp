// Small DeepFilterNet model archives built in memory (gzip'd tar with ONNX-looking
// networks and a config.ini), for the tests of the archive check.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn::test::dfn_archive {

// One member; type is the tar typeflag, '0' a regular file.
struct TarEntry {
  std::string name;
  std::string data;
  char type = '0';
};

// Prints v as width - 1 zero-padded octal digits plus a NUL: 0644 at width 8 becomes "0000644" and
// a NUL.
inline std::string octal_field(std::uint64_t v, std::size_t width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", int(width - 1), static_cast<unsigned long long>(v));
  return std::string(buf, width - 1) + '\0';
}

// Builds a 512-byte ustar header with the name cut to 100 bytes, zero ids and mtime, and the ustar
// magic and version.
inline std::string tar_header(const std::string& name, std::size_t size, char type) {
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(100, 8, octal_field(0644, 8));
  h.replace(108, 8, octal_field(0, 8));
  h.replace(116, 8, octal_field(0, 8));
  h.replace(124, 12, octal_field(size, 12));
  h.replace(136, 12, octal_field(0, 12));
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is summed with its own field taken as eight spaces, then stored as six octal
  // digits, a NUL and a space.
  h.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  h.replace(148, 8, octal_field(sum, 7) + ' ');
  return h;
}

// Zero-fills to the next multiple of 512: 20 bytes gain 492, while 512 or 0 bytes gain none.
inline std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// Names longer than the header field go into a pax "path" record.
inline std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.name.size() > 100) {
      std::string body = " path=" + e.name + "\n";
      std::size_t len = body.size() + 1;
      while (std::to_string(len).size() + body.size() != len) ++len;
      std::string record = std::to_string(len) + body;
      // The 'x' header gives the next member its full path; that member's own header keeps only
      // 100 bytes.
      out += tar_header("././@PaxHeader", record.size(), 'x') + padded(record);
    }
    out += tar_header(e.name, e.data.size(), e.type) + padded(e.data);
  }
  // Two zero blocks end the archive.
  return out + std::string(1024, '\0');
}

inline std::vector<std::uint8_t> gzip(const std::string& data) {
  z_stream zs{};
  // 16 + MAX_WBITS selects a gzip wrapper; the buffer is sized from deflateBound so one Z_FINISH
  // call fits, and total_out trims it.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Defaults give a 480-sample hop at 48 kHz; with_nb_df false leaves out the nb_df key.
inline std::string config_ini(std::uint32_t hop = 480, std::uint32_t sr = 48000, const char* model = "deepfilternet3",
                       bool with_nb_df = true) {
  std::string s = "[train]\nmodel = " + std::string(model) + "\n\n[df]\nsr = " + std::to_string(sr) +
                  "\nfft_size = 960\nhop_size = " + std::to_string(hop) + "\nnb_erb = 32\n";
  if (with_nb_df) s += "nb_df = 96\n";
  s += "norm_tau = 1\nlsnr_max = 35\nlsnr_min = -15\nmin_nb_erb_freqs = 2\npad_mode = output\ndf_order = 5\n"
       "df_lookahead = 2\n\n[deepfilternet]\nconv_lookahead = 2\n";
  return s;
}

// Opens like an ONNX protobuf (field 1, ir_version).
inline const std::string kOnnx = std::string("\x08\x07\x12\x07pytorch\x1a\x06" "1.13.1", 20);

inline std::vector<TarEntry> good_entries(const std::string& dir = "tmp/export/") {
  return {{dir + "enc.onnx", kOnnx}, {dir + "erb_dec.onnx", kOnnx}, {dir + "df_dec.onnx", kOnnx},
          {dir + "config.ini", config_ini()}};
}

inline std::vector<std::uint8_t> archive(const std::vector<TarEntry>& entries) { return gzip(make_tar(entries)); }

}  // namespace vorn::test::dfn_archive
