/*
 * Tests the two audio converters around a fixed internal block format. IngressResampler takes
 * caller audio at a supported rate, mono or stereo, and emits whole blocks through a callback.
 * EgressResampler fills caller buffers by pulling blocks from a source function and converting
 * them. The helpers build interleaved sines, measure frequency from zero crossings, and feed or
 * drain a converter in varied chunk sizes, so a chunked run can be compared sample for sample with
 * a single whole-buffer run. From the pass-through cases, a block holds 1920 interleaved stereo
 * samples, which is 960 frames at 48 kHz.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "media/resampler.hpp"

namespace {

using namespace vorn::media;
using vorn::Result;

// Interleaved sine: channel c at freqs[c] Hz.
std::vector<float> sine(std::uint32_t rate, std::size_t frames, std::vector<double> freqs, float amp = 0.5f) {
  std::vector<float> out;
  out.reserve(frames * freqs.size());
  for (std::size_t i = 0; i < frames; ++i)
    for (double f : freqs) out.push_back(float(amp * std::sin(2 * M_PI * f * double(i) / rate)));
  return out;
}

// Frequency of channel `ch` from its upward zero crossings.
double frequency(std::span<const float> s, int channels, int ch, std::uint32_t rate) {
  // The upward crossings minus one are whole periods between the first and last crossing, so
  // frequency = periods × rate / frames spanned; for example, 441 crossings from frame 0 to frame
  // 48000 at 48 kHz give 440 × 48000 / 48000 = 440 Hz.
  int crossings = 0;
  std::size_t first = 0, last = 0;
  // Starting at ch + channels keeps s[i - channels] inside the buffer and on the same channel.
  for (std::size_t i = ch + channels; i < s.size(); i += channels) {
    if (s[i - channels] < 0 && s[i] >= 0) {
      if (crossings == 0) first = i / channels;
      last = i / channels;
      ++crossings;
    }
  }
  // Fewer than two crossings span no period, so 0 is returned.
  return crossings > 1 ? double(crossings - 1) * rate / double(last - first) : 0;
}

std::vector<float> push_in_chunks(IngressResampler& r, std::span<const float> in, std::vector<std::size_t> chunks) {
  std::vector<float> out;
  std::size_t pos = 0, k = 0;
  while (pos < in.size()) {
    // An empty size list pushes the whole input at once; otherwise the sizes repeat in turn, and
    // the last one is cut to what is left.
    const std::size_t n = chunks.empty() ? in.size() : std::min(chunks[k++ % chunks.size()], in.size() - pos);
    // One push may emit zero or more blocks, and each one must be exactly one block long.
    r.push(in.subspan(pos, n), [&](Block&& b) {
      EXPECT_EQ(b.samples().size(), std::size_t(kBlockSamples));
      out.insert(out.end(), b.samples().begin(), b.samples().end());
    });
    pos += n;
  }
  return out;
}

TEST(ResamplerIngress, PassesThroughAt48kStereo) {
  auto r = IngressResampler::create(48000, true);
  ASSERT_TRUE(r.ok());
  const auto in = sine(48000, kFrameSamples, {440, 880});
  auto one = push_in_chunks(*r, in, {});
  // At 48 kHz stereo the 960 input frames make exactly one block, equal to the input.
  EXPECT_EQ(one, std::vector<float>(in.begin(), in.end()));

  // 1000 samples are fewer than the 1920 in a block, so nothing comes out until the next 920
  // complete it.
  EXPECT_TRUE(push_in_chunks(*r, std::span(in).first(1000), {}).empty());
  auto rest = push_in_chunks(*r, std::span(in).subspan(1000, 920), {});
  EXPECT_EQ(rest, std::vector<float>(in.begin(), in.end()));
}

TEST(ResamplerIngress, SpreadsMonoAtMinus3dB) {
  auto r = IngressResampler::create(48000, false);
  ASSERT_TRUE(r.ok());
  const auto in = sine(48000, 960, {300});
  // Chunk sizes 100 and 1 alternate, so the single block is assembled across many small pushes.
  auto out = push_in_chunks(*r, in, {100, 1});
  ASSERT_EQ(out.size(), std::size_t(kBlockSamples));
  for (std::size_t i = 0; i < 960; ++i) {
    // Each mono sample lands in both channels scaled by 0.70710677, at the same position, so there
    // is no delay at 48 kHz.
    ASSERT_EQ(out[2 * i], in[i] * 0.70710677f) << i;
    ASSERT_EQ(out[2 * i + 1], in[i] * 0.70710677f) << i;
  }
}

TEST(ResamplerIngress, ConvertsRateWhateverTheChunking) {
  struct Case {
    std::uint32_t rate;
    bool stereo;
  };
  for (auto c : {Case{44100, true}, Case{16000, false}, Case{96000, true}, Case{22050, false}}) {
    SCOPED_TRACE(c.rate);
    const int ch = c.stereo ? 2 : 1;
    // One second of input, which is c.rate frames.
    const auto in = sine(c.rate, c.rate, c.stereo ? std::vector<double>{440, 1000} : std::vector<double>{440});
    auto whole_r = IngressResampler::create(c.rate, c.stereo);
    auto split_r = IngressResampler::create(c.rate, c.stereo);
    ASSERT_TRUE(whole_r.ok() && split_r.ok());
    EXPECT_TRUE(whole_r->stereo() == c.stereo && whole_r->sample_rate() == c.rate);

    const auto whole = push_in_chunks(*whole_r, in, {});
    const auto split = push_in_chunks(*split_r, in, {1, 7, 333, 2, 1});
    // One second in: 50 blocks less the converter's delay.
    EXPECT_GE(whole.size() / kBlockSamples, 49u);
    EXPECT_LE(whole.size() / kBlockSamples, 50u);
    // Chunked pushes must give the same samples as one push, so converter state has to carry over
    // between calls.
    ASSERT_EQ(split.size(), whole.size());
    EXPECT_EQ(split, whole);

    // The first block is left out, so the measurement starts after the converter's delay.
    const auto tail = std::span<const float>(whole).subspan(kBlockSamples);
    EXPECT_NEAR(frequency(tail, 2, 0, 48000), 440, 1);
    // Mono input is spread to both channels, so channel 1 also carries 440 Hz.
    EXPECT_NEAR(frequency(tail, 2, 1, 48000), ch == 2 ? 1000 : 440, 1);
    float peak = 0;
    for (std::size_t i = 0; i < tail.size(); i += 2) peak = std::max(peak, tail[i]);
    // The channel 0 peak keeps the 0.5 amplitude in stereo and is scaled by 0.70710677 in mono.
    EXPECT_NEAR(peak, ch == 2 ? 0.5 : 0.5 * 0.70710677, 0.01);
  }
}

TEST(Resampler, RefusesRatesTheConverterCannotTake) {
  // The accepted range matches the converter's ratio limit against 48 kHz: 48000 / 256 = 187.5
  // rounds up to 188, and 48000 × 256 = 12288000, so 187 and 12288001 fall just outside. Both
  // directions report the same message.
  for (std::uint32_t rate : {0u, 1u, 187u, 12288001u, 4294967295u}) {
    const std::string want =
        "unsupported sample rate " + std::to_string(rate) + "; must be in range 188..=12288000";
    auto in = IngressResampler::create(rate, false);
    ASSERT_FALSE(in.ok()) << rate;
    EXPECT_EQ(in.error().message(), want);
    auto out = EgressResampler::create(rate, true);
    ASSERT_FALSE(out.ok()) << rate;
    EXPECT_EQ(out.error().message(), want);
  }
  for (std::uint32_t rate : {188u, 8000u, 48000u, 192000u, 12288000u}) {
    EXPECT_TRUE(IngressResampler::create(rate, true).ok()) << rate;
    EXPECT_TRUE(EgressResampler::create(rate, false).ok()) << rate;
  }
  // The converter's numeric error code 6 maps to this text.
  EXPECT_EQ(ResampleError::converter(6).message(), "SRC ratio outside [1/256, 256] range.");
}

// The source's own error type; the checks only read it through message().
struct SourceError {
  std::string text;
  std::string message() const { return text; }
};

// Hands out consecutive blocks of a 48 kHz stereo signal; `holds` pulls answer
// "needs more input" before each block.
struct Source {
  std::vector<float> signal;
  std::vector<bool> silent;  // per block; missing entries are voice
  int holds = 0;
  // fail_at is the call number, counted from 1, that returns an error, so -1 never matches. held
  // counts empty answers since the last block.
  int fail_at = -1;
  int calls = 0;
  int blocks = 0;
  int held = 0;

  Result<std::optional<Block>, SourceError> operator()() {
    ++calls;
    if (calls == fail_at) return vorn::err(SourceError{"decoder broke"});
    // Answers empty holds times in a row, then hands out a block and resets held, so every block
    // waits as long.
    if (held < holds) {
      ++held;
      return std::optional<Block>();
    }
    held = 0;
    Block b;
    auto s = b.samples();
    for (int i = 0; i < kBlockSamples; ++i) {
      const std::size_t at = std::size_t(blocks) * kBlockSamples + i;
      // Past the end of signal the block is filled with zeros, so the source never runs dry.
      s[i] = at < signal.size() ? signal[at] : 0.0f;
    }
    // The block's flag comes from silent, and blocks past its end get false.
    b.set_flag(std::size_t(blocks) < silent.size() && silent[blocks]);
    ++blocks;
    return std::optional<Block>(std::move(b));
  }
};

std::vector<float> pull_in_chunks(EgressResampler& r, Source& src, std::size_t total, std::vector<std::size_t> chunks) {
  std::vector<float> out(total);
  std::size_t pos = 0, k = 0;
  while (pos < total) {
    // Same chunking as push_in_chunks, applied to output sizes instead.
    const std::size_t n = chunks.empty() ? total : std::min(chunks[k++ % chunks.size()], total - pos);
    // Each process call must fill exactly its span, and the loop stops at the first error.
    auto res = r.process(std::span(out).subspan(pos, n), src);
    EXPECT_TRUE(res.ok());
    if (!res.ok()) break;
    EXPECT_EQ(res->written, n);
    pos += n;
  }
  return out;
}

TEST(ResamplerEgress, PassesThroughAndKeepsRemainders) {
  auto r = EgressResampler::create(48000, true);
  ASSERT_TRUE(r.ok());
  Source src{sine(48000, 4 * kFrameSamples, {440, 660}), {}};
  std::vector<float> out(1000);
  // 1000 samples are taken from one 1920-sample block, which leaves 920 buffered.
  ASSERT_TRUE(r->process(out, src).ok());
  EXPECT_EQ(out, std::vector<float>(src.signal.begin(), src.signal.begin() + 1000));
  EXPECT_EQ(r->buffered(), 920u);
  // The second request uses the 920 buffered samples plus 80 from a new block, so 1920 - 80 = 1840
  // remain after only two pulls.
  ASSERT_TRUE(r->process(out, src).ok());
  EXPECT_EQ(out, std::vector<float>(src.signal.begin() + 1000, src.signal.begin() + 2000));
  EXPECT_EQ(src.calls, 2);
  EXPECT_EQ(r->buffered(), 1840u);
}

TEST(ResamplerEgress, DownmixesToMono) {
  auto r = EgressResampler::create(48000, false);
  ASSERT_TRUE(r.ok());
  Source src{sine(48000, kFrameSamples, {440, 1000}), {}};
  std::vector<float> out(kFrameSamples);
  ASSERT_TRUE(r->process(out, src).ok());
  // One block yields 960 mono samples, each the sum of both channels times 1.4142135, halved,
  // compared exactly.
  for (int i = 0; i < kFrameSamples; ++i)
    ASSERT_EQ(out[i], (src.signal[2 * i] * 1.4142135f + src.signal[2 * i + 1] * 1.4142135f) * 0.5f) << i;
}

TEST(ResamplerEgress, RemaindersServeLaterRequests) {
  auto r = EgressResampler::create(44100, false);
  ASSERT_TRUE(r.ok());
  Source src{sine(48000, 20 * kFrameSamples, {440, 440}), {}};
  // 441 samples at 44.1 kHz mono are 10 ms of output.
  std::vector<float> out(441);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(r->process(out, src).ok());
  // 12 × 10 ms is 6 blocks; one more covers the converter's delay. Nothing is thrown away.
  EXPECT_EQ(src.calls, 7);
}

TEST(ResamplerEgress, ConvertsRateWhateverTheChunking) {
  struct Case {
    std::uint32_t rate;
    bool stereo;
  };
  for (auto c : {Case{44100, true}, Case{22050, false}, Case{48000, true}, Case{96000, true}}) {
    SCOPED_TRACE(c.rate);
    const int ch = c.stereo ? 2 : 1;
    // total is one second at the output rate and channel count.
    const std::size_t total = std::size_t(c.rate) * ch;  // one second
    Source whole_src{sine(48000, 60 * kFrameSamples, {440, 440}), {}};
    // The copy gives both runs identical sources, so they see the same blocks.
    Source split_src = whole_src;
    auto whole_r = EgressResampler::create(c.rate, c.stereo);
    auto split_r = EgressResampler::create(c.rate, c.stereo);
    ASSERT_TRUE(whole_r.ok() && split_r.ok());

    const auto whole = pull_in_chunks(*whole_r, whole_src, total, {});
    const auto split = pull_in_chunks(*split_r, split_src, total, {1, 441, 3, 960, 7});
    EXPECT_EQ(split, whole);
    // Measures after the first tenth of a second.
    EXPECT_NEAR(frequency(std::span<const float>(whole).subspan(total / 10), ch, 0, c.rate), 440, 1);
  }
}

TEST(ResamplerEgress, PullsUpTo100TimesForOneBlock) {
  auto r = EgressResampler::create(48000, true);
  ASSERT_TRUE(r.ok());
  std::vector<float> out(kBlockSamples);

  // 99 empty answers come before the block, so the hundredth call delivers it.
  Source patient{{}, {}, /*holds=*/99};
  ASSERT_TRUE(r->process(out, patient).ok());
  EXPECT_EQ(patient.calls, 100);

  // After 100 calls without a block, process gives up with this error.
  Source stuck{{}, {}, /*holds=*/1000};
  auto res = r->process(out, stuck);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "pipeline processing failed to finish!");
  EXPECT_EQ(stuck.calls, 100);

  // With fail_at 1 the source's own error is passed through as the SourceError alternative.
  Source broken;
  broken.fail_at = 1;
  res = r->process(out, broken);
  ASSERT_FALSE(res.ok());
  ASSERT_TRUE(std::holds_alternative<SourceError>(res.error().error));
  EXPECT_EQ(res.error().message(), "decoder broke");
}

TEST(ResamplerEgress, SilentOnlyWhenEveryContributingBlockIs) {
  struct Case {
    std::vector<bool> silent;
    std::vector<std::size_t> requests;  // mono samples at 48 kHz
    std::vector<bool> want;
  };
  // At 48 kHz a block gives 960 mono samples. A request is silent only if every block it drew
  // from, including a buffered remainder, was flagged. In the fifth row, 480 samples from a silent
  // block are silent; the next 960 take its 480 remainder plus 480 of voice and are not. In the
  // sixth row, both 480-sample requests come from the first, voice, block.
  const Case cases[] = {
      {{}, {0}, {true}},
      {{true, true}, {960, 960}, {true, true}},
      {{true, false}, {1920}, {false}},
      {{false, true}, {960, 960}, {false, true}},
      {{true, false}, {480, 960}, {true, false}},  // remainder of a silent block, then voice
      {{false, true}, {480, 480}, {false, false}},
  };
  for (const auto& c : cases) {
    auto r = EgressResampler::create(48000, false);
    ASSERT_TRUE(r.ok());
    Source src;
    src.silent = c.silent;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      std::vector<float> out(c.requests[i]);
      auto res = r->process(out, src);
      ASSERT_TRUE(res.ok());
      EXPECT_EQ(res->is_silent, c.want[i]) << "case " << (&c - cases) << " request " << i;
    }
    // Only the zero-length row checks that an empty request pulls nothing at all and still counts
    // as silent.
    if (c.requests == std::vector<std::size_t>{0}) {
      EXPECT_EQ(src.calls, 0);
    }
  }
}

}  // namespace
