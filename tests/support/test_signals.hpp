// Test signals and measures shared by the tests and the benchmarks: 48 kHz,
// stereo interleaved where stated.
#pragma once

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "media/block.hpp"

namespace vorn::test {

// Noise with a syllable-like envelope at about -17 dBFS, stereo: the far end
// of an echo path.
inline std::vector<float> talker(std::size_t blocks, std::uint32_t seed) {
  using namespace media;
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> out(blocks * kBlockSamples);
  float lp[2] = {0, 0};
  for (std::size_t i = 0; i < blocks * kFrameSamples; ++i) {
    const double t = double(i) / kSampleRate;
    const float env = float(0.25 + 0.75 * std::pow(std::sin(M_PI * 3.0 * t), 2));
    for (int c = 0; c < 2; ++c) {
      lp[c] = 0.6f * lp[c] + 0.4f * noise(rng);
      out[2 * i + c] = 0.4f * env * lp[c];
    }
  }
  return out;
}

// Delayed, attenuated copy of stereo `far` with one reflection, plus a faint
// noise floor.
inline std::vector<float> echo_of(const std::vector<float>& far, std::size_t delay_frames) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1e-4f);
  std::vector<float> near(far.size());
  const std::size_t reflection = delay_frames + 240;
  for (std::size_t i = 0; i < far.size(); ++i) {
    const std::size_t frame = i / 2;
    float v = noise(rng);
    if (frame >= delay_frames) v += 0.3f * far[i - 2 * delay_frames];
    if (frame >= reflection) v += 0.1f * far[i - 2 * reflection];
    near[i] = v;
  }
  return near;
}

// Gaussian noise of unit variance, mono.
inline std::vector<float> white_noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& v : out) v = d(rng);
  return out;
}

// Pink noise, mono: white noise through a -3 dB/octave filter.
inline std::vector<float> pink_noise(std::size_t n, unsigned seed) {
  auto w = white_noise(n, seed);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (auto& v : w) {
    const double x = v;
    b0 = 0.99886 * b0 + x * 0.0555179;
    b1 = 0.99332 * b1 + x * 0.0750759;
    b2 = 0.96900 * b2 + x * 0.1538520;
    b3 = 0.86650 * b3 + x * 0.3104856;
    b4 = 0.55000 * b4 + x * 0.5329522;
    b5 = -0.7616 * b5 - x * 0.0168980;
    v = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362);
    b6 = x * 0.115926;
  }
  return w;
}

// espeak-ng saying `text` with `espeak_options`, made by sox into 48 kHz
// float samples on `channels` channels with the sox `effects`; empty when
// either tool fails.
inline std::vector<float> speech(const std::string& espeak_options, const std::string& text, int channels = 1,
                                 const std::string& effects = "") {
  std::string dir = (std::filesystem::temp_directory_path() / "vorn-speech-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {};
  const std::string command = "espeak-ng " + espeak_options + " -w " + dir + "/s.wav '" + text +
                              "' >/dev/null 2>&1 && sox " + dir + "/s.wav -t raw -r 48000 -c " +
                              std::to_string(channels) + " -e floating-point -b 32 " + dir + "/s.raw " + effects +
                              " >/dev/null 2>&1";
  std::vector<float> out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(dir + "/s.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.resize(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

// One block of mono samples with both channels equal.
inline media::Block dual_mono_block(const float* mono) {
  media::Block b;
  auto s = b.samples();
  for (std::size_t i = 0; i < std::size_t(media::kFrameSamples); ++i) s[2 * i] = s[2 * i + 1] = mono[i];
  return b;
}

// Mono samples through `effect` as dual-mono blocks; the left channel of what
// comes out, for each whole block.
template <class Effect>
std::vector<float> run_mono(Effect& effect, const std::vector<float>& mono) {
  std::vector<float> out;
  for (std::size_t at = 0; at + media::kFrameSamples <= mono.size(); at += media::kFrameSamples) {
    std::optional<media::Block> block = dual_mono_block(mono.data() + at);
    effect.process(block);
    for (std::size_t i = 0; i < std::size_t(media::kFrameSamples); ++i) out.push_back(block->samples()[2 * i]);
  }
  return out;
}

inline double energy(const float* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return e;
}

// Scale-invariant signal-to-distortion ratio of `y` against `ref`, in dB.
inline double si_sdr(const float* ref, const float* y, std::size_t n) {
  double dot = 0;
  for (std::size_t i = 0; i < n; ++i) dot += double(ref[i]) * y[i];
  const double alpha = dot / energy(ref, n);
  double target = 0, residual = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = alpha * ref[i];
    target += t * t;
    residual += (y[i] - t) * (y[i] - t);
  }
  return 10 * std::log10(target / residual);
}

}  // namespace vorn::test
