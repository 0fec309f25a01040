/*
 * Converts audio between a host sample rate and kSampleRate with libsamplerate. Resampler owns one
 * converter and, when the host rate already equals kSampleRate, holds none and copies samples
 * through. IngressResampler feeds host audio through it into a Block until kBlockSamples are
 * filled: mono output is gathered in the block's second half and spread to interleaved stereo when
 * full, while stereo input is fed in whole frames with a lone trailing sample held over to the
 * next call. EgressResampler wraps the reverse direction and can fold interleaved stereo down to
 * mono.
 */
#include "media/resampler.hpp"

#include <samplerate.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLog = "vorn::media::resampler";
// Spreading a mono sample m gives m·0.7071 on each channel; the downmix below multiplies each
// channel by 1.4142 and halves the sum, giving 2·m·0.7071·0.7071·1.4142·0.5 ≈ m, so the two steps
// undo each other.
constexpr float kMonoSpread = 0.70710677f;   // -3 dB on each channel
constexpr float kDownmixGain = 1.4142135f;

}  // namespace

std::string ResampleError::message() const {
  switch (kind) {
    // Converter errors show libsamplerate's own text for the stored code.
    case Kind::Converter: return src_strerror(code);
    case Kind::UnsupportedRate:
      return fmt::format("unsupported sample rate {}; must be in range {}..={}", sample_rate, kMinRate, kMaxRate);
    case Kind::Stalled: return "sample rate converter made no progress";
  }
  return {};
}

// ---- resampler ----

void Resampler::StateDeleter::operator()(SRC_STATE_tag* state) const { src_delete(state); }

Result<Resampler, ResampleError> Resampler::create(ResampleDirection direction, std::uint32_t host_rate,
                                                   int channels) {
  Resampler r;
  r.channels_ = channels;
  // A host rate equal to kSampleRate skips the range check and leaves state_ empty, which turns
  // process() into a copy.
  if (host_rate == std::uint32_t(kSampleRate)) return r;
  if (host_rate < ResampleError::kMinRate || host_rate > ResampleError::kMaxRate)
    return err(ResampleError::unsupported_rate(host_rate));
  // The ratio is output rate over input rate: ingress produces kSampleRate from the host rate,
  // egress the reverse, so a host rate of twice kSampleRate gives 0.5 for ingress and 2.0 for
  // egress.
  r.ratio_ = direction == ResampleDirection::Ingress ? double(kSampleRate) / host_rate
                                                     : double(host_rate) / kSampleRate;
  if (!src_is_valid_ratio(r.ratio_)) return err(ResampleError::unsupported_rate(host_rate));
  int rc = 0;
  // On failure src_new returns null and leaves its error code in rc.
  r.state_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, channels, &rc));
  if (!r.state_) return err(ResampleError::converter(rc));
  return r;
}

Result<Resampler::Progress, ResampleError> Resampler::process(std::span<const float> input,
                                                              std::span<float> output) {
  if (!state_) {
    // Passthrough copies as many samples as fit and reports the same count as used and produced.
    const std::size_t n = std::min(input.size(), output.size());
    std::copy_n(input.data(), n, output.data());
    return Progress{n, n};
  }
  SRC_DATA data{};
  data.data_in = input.data();
  data.data_out = output.data();
  // libsamplerate counts frames, so stereo spans are divided by two; a trailing odd sample is
  // neither converted nor reported as used.
  data.input_frames = static_cast<long>(input.size() / std::size_t(channels_));
  data.output_frames = static_cast<long>(output.size() / std::size_t(channels_));
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  if (int rc = src_process(state_.get(), &data); rc != 0) return err(ResampleError::converter(rc));
  // Frames are converted back to samples so callers can advance their spans directly.
  return Progress{std::size_t(data.input_frames_used) * std::size_t(channels_),
                  std::size_t(data.output_frames_gen) * std::size_t(channels_)};
}

// ---- ingress ----

IngressResampler::IngressResampler(Resampler resampler, std::uint32_t sample_rate, bool stereo)
    : resampler_(std::move(resampler)), fill_(stereo ? 0 : kFrameSamples), sample_rate_(sample_rate),
      stereo_(stereo) {}

Result<IngressResampler, ResampleError> IngressResampler::create(std::uint32_t sample_rate, bool stereo) {
  VORN_DEBUG(kLog, "ingress resampler sample_rate={} stereo={}", sample_rate, stereo);
  auto r = VORN_TRY(Resampler::create(ResampleDirection::Ingress, sample_rate, stereo ? 2 : 1));
  return IngressResampler(std::move(r), sample_rate, stereo);
}

std::optional<Block> IngressResampler::take_if_full() {
  // Mono starts filling at kFrameSamples, so the block is full after kFrameSamples mono samples.
  if (fill_ < std::size_t(kBlockSamples)) return std::nullopt;
  if (!stereo_) {
    // Mono waits in the second half; spread each sample over both channels.
    float* s = block_.samples().data();
    // Ascending order works in place: the writes at 2i and 2i+1 never reach an index above
    // kFrameSamples+i, so no unread mono sample is overwritten.
    for (std::size_t i = 0; i < std::size_t(kFrameSamples); ++i) {
      const float m = s[kFrameSamples + i] * kMonoSpread;
      s[2 * i] = m;
      s[2 * i + 1] = m;
    }
  }
  Block full = std::exchange(block_, Block());
  // The fresh block starts at fill_start(), the same offset the constructor chose for mono or
  // stereo.
  fill_ = fill_start();
  return full;
}

std::optional<Block> IngressResampler::step(std::span<const float>& input) {
  // Output is limited to the block's unfilled tail, so conversion never writes past kBlockSamples.
  auto convert = [&](std::span<const float> in) -> std::size_t {
    auto room = block_.samples().subspan(fill_);
    auto progress = resampler_.process(in, room);
    if (!progress.ok()) {
      // Cannot happen for a rate accepted at creation; drop the input rather than spin.
      VORN_WARN(kLog, "ingress conversion failed; {}", progress.error().message());
      return in.size();
    }
    fill_ += progress->produced;
    return progress->used;
  };

  // Passthrough and mono have no frame boundary to respect, so the whole span goes through at
  // once; when a block fills, the rest of the input stays in `input` for the next call.
  if (!resampler_.active() || !stereo_) {
    input = input.subspan(convert(input));
    if (auto full = take_if_full()) return full;
    input = {};  // whole input used (a failed conversion drops it)
    return std::nullopt;
  }

  // Stereo through the converter: whole frames only; half a frame waits in `partial_`.
  if (partial_len_ > 0) {
    // Completes the held left/right pair from the front of the input.
    while (partial_len_ < 2 && !input.empty()) {
      partial_[partial_len_++] = input.front();
      input = input.subspan(1);
    }
    if (partial_len_ < 2) return std::nullopt;
    // The pair is cleared only when the converter took both samples; otherwise it is retried on
    // the next call.
    if (convert(partial_) == 2) partial_len_ = 0;
    if (auto full = take_if_full()) return full;
  }
  // Rounds down to whole frames: 7 samples convert as 6, leaving 1.
  const std::size_t whole = input.size() & ~std::size_t(1);
  input = input.subspan(convert(input.first(whole)));
  if (auto full = take_if_full()) return full;
  // A single leftover sample becomes the first half of the next frame.
  if (input.size() == 1) {
    partial_[0] = input.front();
    partial_len_ = 1;
  }
  input = {};
  return std::nullopt;
}

// ---- egress ----

Result<EgressResampler, ResampleError> EgressResampler::create(std::uint32_t sample_rate, bool stereo) {
  VORN_DEBUG(kLog, "egress resampler sample_rate={} stereo={}", sample_rate, stereo);
  auto r = VORN_TRY(Resampler::create(ResampleDirection::Egress, sample_rate, stereo ? 2 : 1));
  return EgressResampler(std::move(r), sample_rate, stereo);
}

void EgressResampler::downmix(std::span<float> samples) {
  // Writes index i while reading 2i and 2i+1 in ascending order, so the mono result fills the
  // first kFrameSamples in place; L=0.5 and R=0.5 give (0.7071+0.7071)·0.5 ≈ 0.707.
  float* s = samples.data();
  for (std::size_t i = 0; i < std::size_t(kFrameSamples); ++i)
    s[i] = (s[2 * i] * kDownmixGain + s[2 * i + 1] * kDownmixGain) * 0.5f;
}

}  // namespace vorn::media
