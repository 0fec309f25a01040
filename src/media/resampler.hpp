// Sample-rate and layout conversion between the host's format and 48 kHz
// stereo blocks, with libsamplerate's medium-quality sinc converter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "media/block.hpp"

struct SRC_STATE_tag;

namespace vorn::media {

struct ResampleError {
  enum class Kind { Converter, UnsupportedRate, Stalled };

  Kind kind = Kind::Converter;
  int code = 0;                  // Converter: libsamplerate error code
  std::uint32_t sample_rate = 0;  // UnsupportedRate

  // Lowest and highest host rates libsamplerate converts to and from 48 kHz.
  static constexpr std::uint32_t kMinRate = 188;
  static constexpr std::uint32_t kMaxRate = 12'288'000;

  static ResampleError converter(int code) { return {Kind::Converter, code, 0}; }
  static ResampleError unsupported_rate(std::uint32_t rate) { return {Kind::UnsupportedRate, 0, rate}; }
  static ResampleError stalled() { return {Kind::Stalled, 0, 0}; }

  std::string message() const;
  bool operator==(const ResampleError&) const = default;
};

// The egress source kept asking for more input.
struct PipelineUnfinished {
  std::string message() const { return "pipeline processing failed to finish!"; }
  bool operator==(const PipelineUnfinished&) const = default;
};

enum class ResampleDirection { Ingress, Egress };

// One direction of rate conversion; copies samples unchanged at 48 kHz.
class Resampler {
 public:
  struct Progress {
    std::size_t used = 0;      // input samples, both channels counted
    std::size_t produced = 0;  // output samples, both channels counted
  };

  // A host rate libsamplerate cannot convert is refused.
  static Result<Resampler, ResampleError> create(ResampleDirection direction, std::uint32_t host_rate, int channels);

  // Converts whole frames from `input` into `output`.
  Result<Progress, ResampleError> process(std::span<const float> input, std::span<float> output);

  bool active() const { return state_ != nullptr; }
  int channels() const { return channels_; }
  double ratio() const { return ratio_; }

 private:
  struct StateDeleter {
    void operator()(SRC_STATE_tag* state) const;
  };

  std::unique_ptr<SRC_STATE_tag, StateDeleter> state_;
  int channels_ = 2;
  double ratio_ = 1.0;
};

// Host samples in, full 48 kHz stereo blocks out.
class IngressResampler {
 public:
  static Result<IngressResampler, ResampleError> create(std::uint32_t sample_rate, bool stereo);

  // Converts from the front of `input` into the current block and advances
  // `input` past what was used. Returns the block once it is full; nullopt
  // once `input` is used up first (the partial block waits for more).
  std::optional<Block> step(std::span<const float>& input);

  // Calls `on_block(Block&&)` for every block that `input` completes.
  template <class F>
  void push(std::span<const float> input, F&& on_block) {
    while (auto block = step(input)) on_block(std::move(*block));
  }

  std::uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  IngressResampler(Resampler resampler, std::uint32_t sample_rate, bool stereo);
  std::size_t fill_start() const { return stereo_ ? 0 : kFrameSamples; }
  std::optional<Block> take_if_full();

  Resampler resampler_;
  Block block_;
  std::size_t fill_;
  std::uint32_t sample_rate_;
  bool stereo_;
  // Start of a stereo frame split across pushes, converted once complete.
  std::array<float, 2> partial_{};
  std::size_t partial_len_ = 0;
};

template <class E>
struct EgressError {
  std::variant<E, ResampleError, PipelineUnfinished> error;

  std::string message() const {
    return std::visit([](const auto& e) { return std::string(e.message()); }, error);
  }
};

struct EgressOutput {
  std::size_t written = 0;
  bool is_silent = true;  // every contributing block was silent
};

// 48 kHz stereo blocks in, host samples out.
class EgressResampler {
 public:
  static constexpr int kMaxPullAttempts = 100;

  static Result<EgressResampler, ResampleError> create(std::uint32_t sample_rate, bool stereo);

  // Fills all of `output` with blocks pulled from `source`, a callable
  // returning Result<std::optional<Block>, E>; nullopt asks to be called again
  // (at most 100 times in a row). What a block leaves over is kept for the next call.
  template <class Source>
  auto process(std::span<float> output, Source&& source)
      -> Result<EgressOutput, EgressError<typename std::invoke_result_t<Source&>::error_type>>;

  std::uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }
  // Unconverted samples of the buffered block.
  std::size_t buffered() const { return buffered_ ? end_ - start_ : 0; }

 private:
  EgressResampler(Resampler resampler, std::uint32_t sample_rate, bool stereo)
      : resampler_(std::move(resampler)), sample_rate_(sample_rate), stereo_(stereo) {}

  template <class E, class Source>
  Status<EgressError<E>> fill(std::span<float> out, Source& source, bool& silent);
  // Stereo to mono in place: 1920 samples become 960.
  static void downmix(std::span<float> samples);

  Resampler resampler_;
  std::uint32_t sample_rate_;
  bool stereo_;
  std::optional<Block> buffered_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool last_silent_ = true;
  // Second sample of a stereo frame split across calls.
  std::optional<float> carry_;
  bool carry_silent_ = true;
};

template <class Source>
auto EgressResampler::process(std::span<float> output, Source&& source)
    -> Result<EgressOutput, EgressError<typename std::invoke_result_t<Source&>::error_type>> {
  using E = typename std::invoke_result_t<Source&>::error_type;
  bool silent = true;
  std::size_t pos = 0;
  if (carry_ && !output.empty()) {
    output[0] = *carry_;
    carry_.reset();
    silent = carry_silent_;
    pos = 1;
  }
  // The converter works on whole frames; a stereo request of odd length ends
  // with a frame whose second sample is carried to the next call.
  const std::size_t unit = resampler_.active() ? std::size_t(resampler_.channels()) : 1;
  const std::size_t whole_end = output.size() - (output.size() - pos) % unit;
  auto st = fill<E>(output.subspan(pos, whole_end - pos), source, silent);
  if (!st.ok()) return err(std::move(st).error());
  if (whole_end < output.size()) {
    std::array<float, 2> frame{};
    st = fill<E>(frame, source, silent);
    if (!st.ok()) return err(std::move(st).error());
    output[whole_end] = frame[0];
    carry_ = frame[1];
    carry_silent_ = last_silent_;
  }
  return EgressOutput{output.size(), silent};
}

template <class E, class Source>
Status<EgressError<E>> EgressResampler::fill(std::span<float> out, Source& source, bool& silent) {
  std::size_t pos = 0;
  while (pos < out.size()) {
    if (!buffered_) {
      int attempts = 0;
      for (;;) {
        auto pulled = source();
        if (!pulled.ok()) return err(EgressError<E>{std::move(pulled).error()});
        if (*pulled) {
          buffered_ = std::move(**pulled);
          break;
        }
        if (++attempts == kMaxPullAttempts) return err(EgressError<E>{PipelineUnfinished{}});
      }
      start_ = 0;
      end_ = kBlockSamples;
      if (!stereo_) {
        downmix(buffered_->samples());
        end_ = kFrameSamples;
      }
      last_silent_ = buffered_->flag();
    }
    silent = silent && last_silent_;
    auto in = std::span<const float>(buffered_->samples()).subspan(start_, end_ - start_);
    auto progress = resampler_.process(in, out.subspan(pos));
    if (!progress.ok()) return err(EgressError<E>{std::move(progress).error()});
    if (progress->used == 0 && progress->produced == 0) return err(EgressError<E>{ResampleError::stalled()});
    start_ += progress->used;
    pos += progress->produced;
    if (start_ == end_) buffered_.reset();
  }
  return {};
}

}  // namespace vorn::media
