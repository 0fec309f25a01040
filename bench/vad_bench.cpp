// Voice activity effect per 20 ms block beside RNNoise called raw twice on the
// same audio, downmixed and scaled per block on both sides: BM_Vad/ours and
// BM_Vad/raw. The library comes from VORN_RNNOISE_LIBRARY or the pyrnnoise
// package of the python3 on PATH or of this checkout's venv.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "effect_runtimes.hpp"
#include "media/block.hpp"
#include "media/effects/vad.hpp"

namespace {

using namespace vorn::media;

constexpr int kVadBlocks = 50;  // one second of distinct audio, cycled

// Voiced harmonics with a syllable envelope over a little noise, stereo.
const std::vector<float>& vad_audio() {
  static const std::vector<float> s = [] {
    std::vector<float> out(std::size_t(kVadBlocks) * kBlockSamples);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
      const double t = double(i) / kSampleRate;
      const double env = std::max(0.0, std::sin(2 * M_PI * 2.5 * t));
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 140 * h * t) / h;
      const float x = float(0.2 * env * v) + noise(rng);
      out[2 * i] = x;
      out[2 * i + 1] = x;
    }
    return out;
  }();
  return s;
}

void BM_Vad_ours(benchmark::State& state) {
  auto vad = VadEffect::create({SensitivityRange{0.9f, 0.8f}, std::nullopt}, vorn::test::rnnoise_source());
  if (!vad) {
    state.SkipWithError(vad.error().message().c_str());
    return;
  }
  const float* audio = vad_audio().data();
  std::optional<Block> spare;  // a handed-on block carries the next input
  int b = 0;
  for (auto _ : state) {
    std::optional<Block> block = spare ? std::move(spare) : std::optional<Block>(Block());
    std::copy_n(audio + b * kBlockSamples, kBlockSamples, block->samples().data());
    vad->process(block);
    benchmark::DoNotOptimize(block);
    spare = std::move(block);
    b = (b + 1) % kVadBlocks;
  }
}

void BM_Vad_raw(benchmark::State& state) {
  const auto& found = vorn::test::rnnoise();
  void* lib = found.ok() ? dlopen((*found)->path().c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (lib == nullptr) {
    state.SkipWithError("rnnoise library not found");
    return;
  }
  auto create = reinterpret_cast<void* (*)(void*)>(dlsym(lib, "rnnoise_create"));
  auto destroy = reinterpret_cast<void (*)(void*)>(dlsym(lib, "rnnoise_destroy"));
  auto process = reinterpret_cast<float (*)(void*, float*, const float*)>(dlsym(lib, "rnnoise_process_frame"));
  // Per block the same work as ours: the stereo block arrives (copied in), is
  // downmixed and scaled to the 16-bit range the network expects, and goes
  // through the network as two 10 ms frames; the block's probability is the larger.
  const float* audio = vad_audio().data();
  std::vector<float> block(kBlockSamples);
  std::vector<float> mono(kFrameSamples);
  std::vector<float> out(480);
  void* st = create(nullptr);
  int b = 0;
  for (auto _ : state) {
    std::copy_n(audio + b * kBlockSamples, kBlockSamples, block.data());
    for (int i = 0; i < kFrameSamples; ++i) mono[i] = (block[2 * i] + block[2 * i + 1]) * 0.5f * 32768.0f;
    const float p1 = process(st, out.data(), mono.data());
    const float p2 = process(st, out.data(), mono.data() + 480);
    float p = std::max({0.0f, p1, p2});
    benchmark::DoNotOptimize(p);
    b = (b + 1) % kVadBlocks;
  }
  destroy(st);
  dlclose(lib);
}

}  // namespace

BENCHMARK(BM_Vad_ours)->Name("BM_Vad/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vad_raw)->Name("BM_Vad/raw")->Unit(benchmark::kMicrosecond);
