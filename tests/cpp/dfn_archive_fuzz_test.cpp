// Mutated model archives at each layer (gzip bytes, tar blocks with their
// checksums redone, member lists, config text): no crash, no read outside the
// input (run under the sanitizer build), and nothing accepted that the
// runtime could not run.
#include <gtest/gtest.h>

#include <random>

#include "dfn_archive_builder.hpp"
#include "fuzz_util.hpp"
#include "media/effects/dfn_archive.hpp"
#include "test_util.hpp"

namespace vorn::media {
namespace {

using namespace vorn::test::dfn_archive;
using test::Bytes;

// Edits mostly within the characters of the config and the member names,
// sometimes a raw byte, cuts of up to 8.
std::string mutate_text(const std::string& s, std::mt19937& rng) {
  static constexpr char kAlphabet[] = "0123456789 =[]\n.-_/abcdefnrst\x00\x01\x80\xff";
  return test::mutate_text(s, rng, std::string_view(kAlphabet, sizeof kAlphabet - 1), 8);
}

// A byte of a tar header changed and its checksum made right again, so that
// the fields behind the checksum are what gets tested.
void edit_header(std::string& tar, std::mt19937& rng) {
  const std::size_t blocks = tar.size() / 512;
  const std::size_t block = (rng() % blocks) * 512;
  const std::size_t at = block + (rng() % 2 ? 100 + rng() % 60 : rng() % 512);
  tar[at] = rng() % 2 ? static_cast<char>('0' + rng() % 8) : static_cast<char>(rng());
  std::string_view h(tar.data() + block, 512);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  tar.replace(block + 148, 8, octal_field(sum, 7) + ' ');
}

std::vector<std::uint8_t> random_archive(std::mt19937& rng) {
  auto entries = good_entries(rng() % 2 ? "tmp/export/" : "");
  switch (rng() % 6) {
    case 0: entries[3].data = mutate_text(entries[3].data, rng); break;
    case 1: entries[rng() % entries.size()].name = mutate_text(entries[0].name, rng); break;
    case 2: entries[rng() % 3].data = mutate_text(kOnnx, rng); break;
    case 3: entries[rng() % entries.size()].type = "0125x7g\0"[rng() % 8]; break;
    case 4: entries.push_back(entries[rng() % entries.size()]); break;
    default: entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(rng() % entries.size())); break;
  }
  std::string tar = make_tar(entries);
  if (rng() % 2) edit_header(tar, rng);
  if (rng() % 4 == 0) tar.resize(rng() % tar.size());
  Bytes gz = gzip(tar);
  if (rng() % 3 == 0) gz = test::mutate_msgpack(gz, rng);
  return gz;
}

TEST(DfnArchiveFuzz, AcceptsOnlyWhatTheRuntimeCanRun) {
  test::fuzz_rounds(480, [&](std::mt19937& rng) {
    std::size_t accepted = 0;
    for (int i = 0; i < 1500; ++i) {
      const Bytes gz = random_archive(rng);
      auto info = check_dfn_model_archive(gz);
      if (!info.ok()) {
        EXPECT_FALSE(info.error().message().empty());
        continue;
      }
      ++accepted;
      EXPECT_EQ(info->sample_rate, kDfnSampleRate);
      EXPECT_EQ(info->hop_size, kDfnHop);
      EXPECT_GE(info->fft_size, 2 * kDfnHop);
    }
    EXPECT_GT(accepted, 0u);
  });
}

}  // namespace
}  // namespace vorn::media
