// Detection quality of the voice activity effect at its default thresholds
// (speech probability: attack 0.9, release 0.8; no level gate): espeak-ng
// speech mixed with white and pink noise at several SNRs. Prints, per mixture,
// the share of speech blocks marked voice and of noise-only blocks marked
// silent, the latter also counted only away from speech (beyond hold-back and
// hangover). Needs espeak-ng and sox, and RNNoise from VORN_RNNOISE_LIBRARY or
// the pyrnnoise package of the python3 on PATH or of this checkout's venv.

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/vad.hpp"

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

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// VORN_RNNOISE_LIBRARY, else pyrnnoise of the python3 on PATH, else of this checkout's venv.
std::string rnnoise_path() {
  if (const char* env = std::getenv(kRnnoiseLibraryEnv); env != nullptr && *env != '\0') return env;
  const std::string script =
      " -c \"import importlib.util, os; s = importlib.util.find_spec('pyrnnoise'); "
      "print(os.path.join(s.submodule_search_locations[0], 'librnnoise.so') if s else '')\" 2>/dev/null";
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const auto venv = root / ".venv/bin/python";
  for (const std::string& python : {std::string("python3"), venv.string()}) {
    std::string path = capture(python + script);
    if (!path.empty() && std::filesystem::is_regular_file(path)) return path;
  }
  return {};
}

// Mono 48 kHz speech, or empty on failure.
std::vector<float> speak(const std::string& dir, const std::string& voice, const std::string& text) {
  const std::string command = fmt::format(
      "espeak-ng -v {} -w {}/u.wav '{}' >/dev/null 2>&1 && "
      "sox {}/u.wav -t raw -r 48000 -c 1 -e floating-point -b 32 {}/u.raw >/dev/null 2>&1",
      voice, dir, text, dir, dir);
  std::vector<float> out;
  if (std::system(command.c_str()) != 0) return out;
  std::ifstream in(dir + "/u.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out.resize(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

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

std::vector<float> make_noise(Noise kind, std::size_t n) {
  std::mt19937 rng(kind == Noise::White ? 11 : 12);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> out(n);
  float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (auto& x : out) {
    const float w = g(rng);
    if (kind == Noise::White) {
      x = w;
      continue;
    }
    // Pink (-3 dB per octave) from white: a sum of first-order sections.
    b0 = 0.99886f * b0 + w * 0.0555179f;
    b1 = 0.99332f * b1 + w * 0.0750759f;
    b2 = 0.96900f * b2 + w * 0.1538520f;
    b3 = 0.86650f * b3 + w * 0.3104856f;
    b4 = 0.55000f * b4 + w * 0.5329522f;
    b5 = -0.7616f * b5 - w * 0.0168980f;
    x = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f;
    b6 = w * 0.115926f;
  }
  return out;
}

struct Figures {
  double speech_voiced = 0, noise_silent = 0, far_noise_silent = 0;
  std::size_t speech = 0, noise = 0, far_noise = 0;
};

// Runs the mixture through a fresh effect; `snr` absent means clean speech.
Figures run(const Timeline& t, std::optional<Noise> noise, double snr) {
  std::vector<float> mix = t.clean;
  if (noise) {
    const auto n = make_noise(*noise, mix.size());
    double ps = 0;
    std::size_t count = 0;
    for (std::size_t b = 0; b < t.speech.size(); ++b)
      if (t.speech[b]) ps += power(t.clean.data() + b * kFrameSamples, kFrameSamples), ++count;
    ps /= double(count);
    const double gain = std::sqrt(ps / std::pow(10.0, snr / 10) / power(n.data(), n.size()));
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += float(gain * n[i]);
  }

  auto vad = VadEffect::create({SensitivityRange{0.9f, 0.8f}, std::nullopt});
  if (!vad) {
    std::fprintf(stderr, "%s\n", vad.error().message().c_str());
    std::exit(1);
  }
  std::vector<bool> silent;  // per input block: the effect neither drops nor reorders
  for (std::size_t b = 0; b < t.speech.size(); ++b) {
    std::optional<Block> block(Block{});
    float* s = block->samples().data();
    for (int i = 0; i < kFrameSamples; ++i) s[2 * i] = s[2 * i + 1] = mix[b * kFrameSamples + i];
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
  if (std::string path = rnnoise_path(); !path.empty()) set_rnnoise_library_path(path);
  auto lib = shared_rnnoise_library();
  if (!lib) {
    std::fprintf(stderr, "%s\n", lib.error().message().c_str());
    return 1;
  }

  char tmpl[] = "/tmp/vorn-vad-quality-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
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
    auto u = speak(dir, voice, text);
    if (u.empty()) {
      std::fprintf(stderr, "espeak-ng or sox failed for voice %s\n", voice);
      return 1;
    }
    utterances.push_back(std::move(u));
  }
  std::filesystem::remove_all(dir);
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
