// The model archive check: bytes in, a model description or the reason out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "dfn_archive_builder.hpp"
#include "media/effects/dfn_archive.hpp"

using namespace vorn::media;
using namespace vorn::test::dfn_archive;

// Builds gzip-compressed tar archives with the builder helpers and passes them to
// check_dfn_model_archive, which returns the model's sample rate, hop size and FFT size or an
// error whose message names the problem. Accepted archives are checked for their values. Refused
// ones each differ from a good archive in one change: in the gzip layer, the tar headers, the
// member list or a member's contents. Each refusal must match an exact message.
TEST(DfnModelArchive, AcceptsWellFormedArchives) {
  auto info = check_dfn_model_archive(archive(good_entries()));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->hop_size, 480u);
  EXPECT_EQ(info->fft_size, 960u);

  // Members at the top level, a directory entry, an optional version.txt and
  // a name only a pax header can carry.
  std::vector<TarEntry> entries = good_entries("");
  // Type '5' is the tar directory flag. Inserting it at the front moves every member up one index,
  // so entries[1] below is the first member of good_entries.
  entries.insert(entries.begin(), {"models/", "", '5'});
  entries.push_back({"version.txt", "DeepFilterNet3"});
  entries[1].name = std::string(120, 'd') + "/enc.onnx";
  info = check_dfn_model_archive(archive(entries));
  ASSERT_TRUE(info.ok()) << info.error().message();
}

TEST(DfnModelArchive, RefusesWhatTheRuntimeWouldAbortOn) {
  // Copies the good entries, applies one edit and packs the result, so each case differs from an
  // accepted archive in exactly that edit.
  auto with = [](auto edit) {
    auto e = good_entries();
    edit(e);
    return archive(e);
  };
  auto good = archive(good_entries());
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 100);
  auto bad_crc = good;
  // A gzip file ends with 8 bytes, the CRC-32 then the uncompressed length, so size - 6 falls
  // inside the CRC.
  bad_crc[bad_crc.size() - 6] ^= 0xff;
  std::string bad_checksum_tar = make_tar(good_entries());
  // Byte 10 lies in the first header's name field, so the checksum stored in that header no longer
  // matches.
  bad_checksum_tar[10] ^= 0x01;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // The edits rely on the order of good_entries: 0 is enc.onnx (stored as tmp/export/enc.onnx), 1
  // erb_dec.onnx, 2 df_dec.onnx and 3, the last, config.ini. Members are matched by their last
  // name component, so other/enc.onnx counts as a second enc.onnx.
  const std::vector<Case> cases = {
      {"empty", {}, "not a gzip file"},
      {"plain text", std::vector<std::uint8_t>(200, 'a'), "not a gzip file"},
      {"gzip of text", gzip(std::string(1000, 'a')), "bad tar header at offset 0"},
      {"truncated gzip", truncated, "truncated gzip data"},
      {"gzip CRC mismatch", bad_crc, "corrupt gzip data (incorrect data check)"},
      {"tar header checksum", gzip(bad_checksum_tar), "bad tar header at offset 0"},
      {"missing network", with([](auto& e) { e.erase(e.begin() + 2); }), "missing member df_dec.onnx"},
      {"missing config", with([](auto& e) { e.pop_back(); }), "missing member config.ini"},
      {"extra member", with([](auto& e) { e.push_back({"tmp/notes.txt", "x"}); }), "unexpected member tmp/notes.txt"},
      {"duplicate member", with([](auto& e) { e.push_back({"other/enc.onnx", kOnnx}); }),
       "member enc.onnx appears twice"},
      {"symlink member", with([](auto& e) { e[0].type = '2'; }), "member tmp/export/enc.onnx is not a regular file"},
      {"network not ONNX", with([](auto& e) { e[1].data = std::string(64, 'z'); }), "erb_dec.onnx is not an ONNX model"},
      {"empty network", with([](auto& e) { e[0].data.clear(); }), "enc.onnx is not an ONNX model"},
      {"config key missing", with([](auto& e) { e[3].data = config_ini(480, 48000, "deepfilternet3", false); }),
       "config.ini lacks [df] nb_df"},
      {"other model type", with([](auto& e) { e[3].data = config_ini(480, 48000, "deepfilternet2"); }),
       "config.ini names model deepfilternet2, expected deepfilternet3"},
      {"other sample rate", with([](auto& e) { e[3].data = config_ini(480, 16000); }),
       "model runs at 16000 Hz, expected 48000"},
  };
  for (const auto& c : cases) {
    auto r = check_dfn_model_archive(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }

  // config_ini(512) changes only the hop. That refusal also carries a HopMismatch that holds the
  // hop it read.
  auto hop = check_dfn_model_archive(with([](auto& e) { e[3].data = config_ini(512); }));
  ASSERT_FALSE(hop.ok());
  EXPECT_EQ(hop.error().message(), "model expects 512 samples per frame");
  const auto* mismatch = std::get_if<DfnArchiveError::HopMismatch>(&hop.error().error);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->hop, 512u);
}
