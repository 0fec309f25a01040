// Audio processing effect beside the raw library on the same data.
//
// First a quality report: echo reduction (ERLE) on a synthetic echo path,
// the far end fed as playback and its delayed, attenuated copy (with one
// reflection) as capture. Then the cost of one 20 ms block (20 ms of playback
// fed plus one capture block): BM_ApmBlock/ours runs the effect, BM_ApmBlock/raw
// calls the library directly on data already deinterleaved; the argument is
// the preset of config_for. Last, the same pair timed alternately in short
// rounds, which keeps the ratio steady when the machine is shared.

#include <benchmark/benchmark.h>

#if defined(VORN_APM_V1)
#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>
#else
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/effects/apm/apm_adapter.hpp"
#include "media/effects/apm_effect.hpp"
#include "test_signals.hpp"

namespace {

using namespace vorn::media;

// Five hundred 20 ms blocks; the quality pass walks them once in order, and the timing runs wrap
// the block index modulo this count.
constexpr std::size_t kBlocks = 500;  // 10 s, cycled by the timing runs
constexpr std::size_t kDelayFrames = 1920;  // 40 ms
// Integer division of frames by the sample rate; at 48000 frames per second, 1920 frames give 40.
// Both runners get this value as their delay hint.
constexpr std::uint64_t kDelayMs = kDelayFrames * 1000 / kSampleRate;
constexpr std::size_t kChunk = apm::kChunkFrames;

// Built once through scenario(). The interleaved signals and their per-chunk split are kept side
// by side, so the effect reads the first and the raw library the second, and both see identical
// samples.
struct Scenario {
  std::vector<float> far = vorn::test::talker(kBlocks, 11);
  std::vector<float> near = vorn::test::echo_of(far, kDelayFrames);
  // The same, deinterleaved per 10 ms chunk: [chunk][channel][frame].
  std::vector<std::array<std::array<float, kChunk>, 2>> far_chunks = split(far);
  // These must stay declared after far and near. Members initialize in declaration order, so split
  // reads vectors that are already filled.
  std::vector<std::array<std::array<float, kChunk>, 2>> near_chunks = split(near);

  static std::vector<std::array<std::array<float, kChunk>, 2>> split(const std::vector<float>& s) {
    // There is one entry per whole 10 ms chunk, and a trailing partial chunk is dropped. Channel 0
    // takes the even interleaved samples and channel 1 the odd ones, so sample 2i+1 of chunk c
    // lands in out[c][1][i].
    std::vector<std::array<std::array<float, kChunk>, 2>> out(s.size() / apm::kChunkSamples);
    for (std::size_t c = 0; c < out.size(); ++c)
      for (std::size_t i = 0; i < kChunk; ++i) {
        out[c][0][i] = s[c * apm::kChunkSamples + 2 * i];
        out[c][1][i] = s[c * apm::kChunkSamples + 2 * i + 1];
      }
    return out;
  }
};

// A function-local static, built on the first call and then shared by every runner and benchmark.
const Scenario& scenario() {
  static const Scenario s;
  return s;
}

// 0: everything off; 1: echo canceller, noise suppression (Moderate) and
// high-pass filter; 2: echo canceller alone.
apm::BasicConfig config_for(int preset) {
  // Any preset other than 0 enables the echo canceller, so preset 2 gets only the canceller. Only
  // preset 1 adds the filter and suppression.
  apm::BasicConfig c;
  c.echo_canceller_enabled = preset != 0;
  if (preset == 1) {
    c.high_pass_filter_enabled = true;
    c.noise_suppression_level = apm::NoiseSuppressionLevel::Moderate;
  }
  return c;
}

// ---- ours ----

class Ours {
 public:
  // Dereferences the result of create, so construction assumes create succeeds. The effect runs at
  // 48000 with the flag set and the same preset mapping as the raw side.
  explicit Ours(int preset) : effect_(std::move(*ApmEffect::create(48000, true, config_for(preset)))) {}

  void block(std::size_t b) {
    const auto& s = scenario();
    // This block's 20 ms of far end is fed as playback before the capture is processed, the same
    // order the raw runner uses.
    effect_.feed_playback(std::span<const float>(s.far).subspan(b * kBlockSamples, kBlockSamples), kDelayMs);
    // Overwrites the held block with the matching capture and processes it in place, so output()
    // reads the processed capture.
    std::copy_n(s.near.begin() + std::ptrdiff_t(b * kBlockSamples), kBlockSamples, block_->samples().begin());
    effect_.process(block_);
  }
  std::span<const float> output() const { return block_->samples(); }

 private:
  ApmEffect effect_;
  // Reused for every block: the capture is copied into it instead of building a fresh block each
  // time.
  std::optional<Block> block_{Block()};
};

// ---- raw: the library called directly, same settings ----

#if defined(VORN_APM_V1)
using ApmPtr = rtc::scoped_refptr<webrtc::AudioProcessing>;
ApmPtr make_raw(int preset) {
  ApmPtr apm(webrtc::AudioProcessingBuilder().Create());
  webrtc::AudioProcessing::Config n;
  n.pipeline.multi_channel_render = true;
  n.pipeline.multi_channel_capture = true;
  // Turns off the high-pass filtering forced by the echo canceller, so preset 2 runs the canceller
  // alone, as config_for does on the effect side.
  n.echo_canceller.enforce_high_pass_filtering = false;
  n.echo_canceller.enabled = preset != 0;
  if (preset == 1) {
    n.high_pass_filter.enabled = true;
    n.noise_suppression.enabled = true;
    n.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
  }
  apm->ApplyConfig(n);
  return apm;
}
#else
using ApmPtr = std::unique_ptr<webrtc::AudioProcessing>;
ApmPtr make_raw(int preset) {
  webrtc::Config options;
  options.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
  options.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  options.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  ApmPtr apm(webrtc::AudioProcessing::Create(options));
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
  // Mirrors config_for on this library API: preset 0 leaves the canceller off, and only preset 1
  // adds the filter and suppression.
  apm->echo_cancellation()->Enable(preset != 0);
  if (preset == 1) {
    apm->high_pass_filter()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(true);
  }
  return apm;
}
#endif

class Raw {
 public:
  explicit Raw(int preset) : apm_(make_raw(preset)) {
    // The four configs are input, output, reverse input and reverse output. All are 48 kHz stereo,
    // matching the chunks handed in.
    webrtc::ProcessingConfig streams{{stream_, stream_, stream_, stream_}};
    apm_->Initialize(streams);
  }

  void block(std::size_t b) {
    const auto& s = scenario();
    // A 20 ms block is two 10 ms chunks: block b covers chunks 2b and 2b+1. Both playback chunks
    // go in before either capture chunk.
    for (std::size_t c = 2 * b; c < 2 * b + 2; ++c) {
      const float* src[2] = {s.far_chunks[c][0].data(), s.far_chunks[c][1].data()};
      // The reverse output is written to scratch and never read.
      float* dest[2] = {reverse_[0].data(), reverse_[1].data()};
      apm_->ProcessReverseStream(src, stream_, stream_, dest);
    }
    for (std::size_t c = 2 * b; c < 2 * b + 2; ++c) {
      const float* src[2] = {s.near_chunks[c][0].data(), s.near_chunks[c][1].data()};
      // c % 2 maps chunk 2b to out_[0] and chunk 2b+1 to out_[1], so out_ always holds the two
      // halves of the latest block.
      float* dest[2] = {out_[c % 2][0].data(), out_[c % 2][1].data()};
      // The delay is set before every capture chunk because the library takes it per ProcessStream
      // call while the echo canceller runs.
      apm_->set_stream_delay_ms(int(kDelayMs));
      apm_->ProcessStream(src, stream_, stream_, dest);
    }
  }
  // Interleaved output of the last block.
  std::vector<float> output() const {
    // Chunk h fills half h of the block. For example, frame i of the second chunk's right channel
    // goes to kChunkSamples + 2i + 1.
    std::vector<float> out(kBlockSamples);
    for (std::size_t h = 0; h < 2; ++h)
      for (std::size_t i = 0; i < kChunk; ++i) {
        out[h * apm::kChunkSamples + 2 * i] = out_[h][0][i];
        out[h * apm::kChunkSamples + 2 * i + 1] = out_[h][1][i];
      }
    return out;
  }

 private:
  webrtc::StreamConfig stream_{48000, 2};
  ApmPtr apm_;
  std::array<std::array<float, kChunk>, 2> reverse_{};
  // Indexed [half][channel][frame] for the last processed block.
  std::array<std::array<std::array<float, kChunk>, 2>, 2> out_{};
};

// ---- quality ----

template <class Runner>
double erle_db(Runner& runner, std::size_t skip_blocks) {
  const auto& s = scenario();
  // in sums the power of the capture and out the power of the processed output. Their ratio in dB
  // is the ERLE, so output power 100 times lower reads as 20 dB.
  double in = 0, out = 0;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    runner.block(b);
    // Skipped blocks are still processed, so the canceller adapts over them and only the later
    // blocks are measured.
    if (b < skip_blocks) continue;
    const auto o = runner.output();
    for (std::size_t i = 0; i < kBlockSamples; ++i) {
      const double x = s.near[b * kBlockSamples + i];
      in += x * x;
      out += double(o[i]) * o[i];
    }
  }
  return 10 * std::log10(in / out);
}

void report_quality() {
  std::printf("backend: %s\n", std::string(apm::Module::backend_name()).c_str());
  std::printf("echo path: 40 ms, gain 0.3, reflection 0.1 at +5 ms; 10 s of far-end noise with syllable envelope\n");
  for (int preset : {2, 1}) {
    // Skipping 250 blocks of 20 ms starts the measurement at second 5; skip / 50 prints that
    // starting second.
    for (std::size_t skip : {std::size_t(0), std::size_t(250)}) {
      // Fresh runners for each row, so one row's adaptation never carries into the next.
      Ours ours(preset);
      Raw raw(preset);
      const double a = erle_db(ours, skip);
      const double b = erle_db(raw, skip);
      std::printf("%s, ERLE over seconds %zu-10: effect %.1f dB, raw library %.1f dB\n",
                  preset == 2 ? "echo canceller" : "echo canceller + noise suppression + high-pass", skip / 50, a, b);
    }
  }
}

// ---- timing ----

template <class Runner>
void BM_ApmBlock(benchmark::State& state) {
  // The benchmark argument is the preset, and only 0 and 1 are registered.
  Runner runner(int(state.range(0)));
  std::size_t b = 0;
  for (auto _ : state) {
    runner.block(b);
    // Keeps the runner's writes from being optimized away between iterations.
    benchmark::ClobberMemory();
    b = (b + 1) % kBlocks;
  }
}

BENCHMARK(BM_ApmBlock<Ours>)->Name("BM_ApmBlock/ours")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApmBlock<Raw>)->Name("BM_ApmBlock/raw")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Rounds of 50 blocks each, alternating; the ratio of the medians.
void report_interleaved(int preset, int rounds) {
  Ours ours(preset);
  Raw raw(preset);
  std::vector<double> t_ours, t_raw;
  std::size_t b = 0;
  auto time = [&](auto& runner) {
    const auto start = std::chrono::steady_clock::now();
    // Both runners get the same 50 blocks in a round, because b moves only after both are timed.
    // The result is microseconds per block.
    for (std::size_t i = 0; i < 50; ++i) runner.block((b + i) % kBlocks);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 50;
  };
  for (int r = 0; r < rounds; ++r) {
    t_ours.push_back(time(ours));
    t_raw.push_back(time(raw));
    // Ten rounds cover all 500 blocks, so 60 rounds cycle through them six times.
    b = (b + 50) % kBlocks;
  }
  // Takes a copy so nth_element can reorder it. With 60 entries it returns the 31st smallest, the
  // upper of the two middle values.
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double o = median(t_ours), w = median(t_raw);
  std::printf("interleaved, preset %d: ours %.1f us, raw %.1f us per 20 ms block, ratio %.3f\n", preset, o, w, o / w);
}

}  // namespace

int main(int argc, char** argv) {
  // The quality report runs before benchmark::Initialize, so it prints regardless of any benchmark
  // filter on the command line.
  report_quality();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Presets 0 and 1, 60 rounds each, run after all registered benchmarks have finished.
  for (int preset : {0, 1}) report_interleaved(preset, 60);
  return 0;
}
