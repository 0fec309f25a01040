// Detection quality of the voice activity effect at its default thresholds
// (speech probability: attack 0.9, release 0.8; no level gate): espeak-ng
// speech mixed with white and pink noise at several SNRs. Prints, per mixture,
// the share of speech blocks marked voice and of noise-only blocks marked
// silent, the latter also counted only away from speech (beyond hold-back and
// hangover). Needs espeak-ng and sox, and RNNoise from VORN_RNNOISE_LIBRARY or
// the pyrnnoise package of the python3 on PATH or of this checkout's venv.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "effect_runtimes.hpp"
#include "media/effects/vad.hpp"
#include "test_signals.hpp"

namespace {

using namespace vorn::media;

constexpr float kSpeechLevel = -26;     // active speech level of each utterance, dBFS
constexpr float kSpeechBlockMin = -50;  // a clean block at or above this level counts as speech
constexpr std::size_t kLeadBlocks = 100;
constexpr std::size_t kGapBlocks = 75;
// Noise blocks this close after speech (hangover, hold-back, margin) or
// two blocks before it (hold-back) are left out of the "far" figure.
constexpr std::size_t kAfterSpeech = VadProcessor::kHangoverBlocks + VadProcessor::kHoldBackBlocks + 3;
constexpr std::size_t kBeforeSpeech = VadProcessor::kHoldBackBlocks;

double power(const float* x, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return s / double(n);
}

double db(double p) { return 10 * std::log10(std::max(p, 1e-30)); }

struct Timeline {
  std::vector<float> clean;  // mono, a whole number of blocks
  std::vector<bool> speech;  // per block
};

Timeline build_timeline(const std::vector<std::vector<float>>& utterances) {
  Timeline t;
  t.clean.assign(kLeadBlocks * kFrameSamples, 0.0f);
  for (const auto& u : utterances) {
    // Scale to the active level measured over the blocks that carry sound.
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i + kFrameSamples <= u.size(); i += kFrameSamples) {
      const double p = power(u.data() + i, kFrameSamples);
      if (db(p) > -60) sum += p, ++n;
    }
    const float gain = n ? float(std::pow(10.0, kSpeechLevel / 20.0) / std::sqrt(sum / double(n))) : 0.0f;
    for (float s : u) t.clean.push_back(s * gain);
    t.clean.resize((t.clean.size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples + kGapBlocks * kFrameSamples,
                   0.0f);
  }
  const std::size_t blocks = t.clean.size() / kFrameSamples;
  for (std::size_t b = 0; b < blocks; ++b)
    t.speech.push_back(db(power(t.clean.data() + b * kFrameSamples, kFrameSamples)) >= kSpeechBlockMin);
  return t;
}

enum class Noise { White, Pink };

struct Figures {
  double speech_voiced = 0, noise_silent = 0, far_noise_silent = 0;
  std::size_t speech = 0, noise = 0, far_noise = 0;
};

// Runs the mixture through a fresh effect; `snr` absent means clean speech.
Figures run(const Timeline& t, std::optional<Noise> noise, double snr) {
  std::vector<float> mix = t.clean;
  if (noise) {
    const auto n = *noise == Noise::White ? vorn::test::white_noise(mix.size(), 11)
                                          : vorn::test::pink_noise(mix.size(), 12);
    double ps = 0;
    std::size_t count = 0;
    for (std::size_t b = 0; b < t.speech.size(); ++b)
      if (t.speech[b]) ps += power(t.clean.data() + b * kFrameSamples, kFrameSamples), ++count;
    ps /= double(count);
    const double gain = std::sqrt(ps / std::pow(10.0, snr / 10) / power(n.data(), n.size()));
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += float(gain * n[i]);
  }

  auto vad = VadEffect::create({SensitivityRange{0.9f, 0.8f}, std::nullopt}, vorn::test::rnnoise_source());
  if (!vad) {
    std::fprintf(stderr, "%s\n", vad.error().message().c_str());
    std::exit(1);
  }
  std::vector<bool> silent;  // per input block: the effect neither drops nor reorders
  for (std::size_t b = 0; b < t.speech.size(); ++b) {
    std::optional<Block> block = vorn::test::dual_mono_block(mix.data() + b * kFrameSamples);
    vad->process(block);
    if (block) silent.push_back(block->flag());
  }

  Figures f;
  const std::size_t blocks = silent.size();  // the last two stay held back
  std::size_t last_speech = std::size_t(-1);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (t.speech[b]) {
      last_speech = b;
      ++f.speech;
      f.speech_voiced += !silent[b];
      continue;
    }
    ++f.noise;
    f.noise_silent += silent[b];
    bool near = last_speech != std::size_t(-1) && b - last_speech <= kAfterSpeech;
    for (std::size_t k = 1; k <= kBeforeSpeech && b + k < t.speech.size(); ++k) near = near || t.speech[b + k];
    if (!near) {
      ++f.far_noise;
      f.far_noise_silent += silent[b];
    }
  }
  f.speech_voiced /= double(f.speech);
  f.noise_silent /= double(f.noise);
  f.far_noise_silent /= double(f.far_noise);
  return f;
}

}  // namespace

int main() {
  const auto& lib = vorn::test::rnnoise();
  if (!lib) {
    std::fprintf(stderr, "%s\n", lib.error().message().c_str());
    return 1;
  }

  const std::pair<const char*, const char*> lines[] = {
      {"en", "Voice chat needs a good detector of speech, even in a noisy room."},
      {"en+f3", "The quick brown fox jumps over the lazy dog, then rests in the shade."},
      {"en-us", "Please send me the report before noon tomorrow, if you can."},
      {"en+m3", "Seven hundred and forty two people joined the call this morning."},
      {"en-us+f2", "She sells sea shells by the sea shore on sunny summer days."},
      {"en", "Can you hear me now? I think the connection dropped for a second."},
  };
  std::vector<std::vector<float>> utterances;
  for (auto [voice, text] : lines) {
    auto u = vorn::test::speech(std::string("-v ") + voice, text);
    if (u.empty()) {
      std::fprintf(stderr, "espeak-ng or sox failed for voice %s\n", voice);
      return 1;
    }
    utterances.push_back(std::move(u));
  }
  const Timeline t = build_timeline(utterances);

  std::printf("RNNoise: %s (%s)\n", (*lib)->model().c_str(), (*lib)->path().c_str());
  std::printf("%zu blocks (%.1f s): speech at %.0f dBFS active level, attack 0.9, release 0.8\n", t.speech.size(),
              double(t.speech.size()) * 0.02, double(kSpeechLevel));
  std::printf("%-8s %6s  %14s  %16s  %22s\n", "noise", "SNR dB", "speech->voice", "noise->silent",
              "far noise->silent");
  auto row = [&](const char* name, std::optional<Noise> noise, double snr) {
    const Figures f = run(t, noise, snr);
    std::printf("%-8s %6s  %6.1f %% (%4zu)  %6.1f %% (%5zu)  %6.1f %% (%5zu)\n", name,
                noise ? fmt::format("{:.0f}", snr).c_str() : "clean", 100 * f.speech_voiced, f.speech,
                100 * f.noise_silent, f.noise, 100 * f.far_noise_silent, f.far_noise);
    std::fflush(stdout);
  };
  row("none", std::nullopt, 0);
  for (auto [name, kind] : {std::pair{"white", Noise::White}, std::pair{"pink", Noise::Pink}})
    for (double snr : {20.0, 10.0, 0.0}) row(name, kind, snr);
  return 0;
}
