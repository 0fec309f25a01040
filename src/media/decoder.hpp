// Playback side: one remote peer's datagrams in, host samples out. Audio
// packets go through the jitter buffer and the Opus decoder; each decoded
// block passes the effect pipeline and is converted to the host format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/dependencies.hpp"
#include "media/jitter.hpp"
#include "media/opus.hpp"
#include "media/pipeline.hpp"
#include "media/resampler.hpp"
#include "wire/datagram.hpp"
#include "wire/position.hpp"

namespace vorn::media {

struct DecoderError {
  // A datagram that cannot be read, or any failure while producing audio:
  // "failed to decode packet; <inner text>".
  struct Decode {
    std::string inner;
    bool operator==(const Decode&) const = default;
  };
  // Opus: the codec's text. Pipeline: the pipeline's text. Resample: a
  // playback rate the converter refuses, reported at creation.
  std::variant<OpusError, Decode, PipelineError, ResampleError> error;

  static DecoderError decode(std::string inner) { return {Decode{std::move(inner)}}; }

  std::string message() const;
  bool operator==(const DecoderError&) const = default;
};

class Decoder {
 public:
  using Positions = MediaHeader::Channels;

  // The pipeline gets the runtimes of `dependencies`, the jitter buffer
  // `jitter_log` (null: no log).
  static Result<Decoder, DecoderError> create(std::uint32_t sample_rate, bool stereo,
                                              const MediaDependencies& dependencies = {},
                                              std::unique_ptr<JitterLogger> jitter_log = nullptr);
  // With a jitter buffer of the caller's.
  static Result<Decoder, DecoderError> create(std::uint32_t sample_rate, bool stereo, JitterBuffer jitter,
                                              EffectRuntimes runtimes = {});

  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;

  // One datagram as received, session prefix first. Returns whether the
  // channel positions changed. A failed push changes nothing.
  Result<bool, DecoderError> push(std::span<const std::uint8_t> datagram);

  // Fills all of `output` (interleaved host samples) and returns whether all
  // of it is silence. A failed pop may have advanced the jitter buffer.
  Result<bool, DecoderError> pop(std::span<float> output);

  // Bit c for every channel c of the latest media header.
  ChannelMask active_channels() const;
  // The channel's position in the latest media header.
  std::optional<Position> position(Channel channel) const;

  // "sample_rate", "stereo", "decoder" (with the jitter statistics), "pipeline".
  Result<nlohmann::ordered_json, DecoderError> dump() const;

  std::uint32_t sample_rate() const { return egress_.sample_rate(); }
  bool stereo() const { return egress_.stereo(); }
  std::uint32_t peer_id() const { return peer_id_; }
  std::uint32_t ssrc_id() const { return ssrc_id_; }
  const Positions& positions() const { return positions_; }
  // The jitter buffer is not in voice.
  bool is_silent() const { return audio_.is_silent(); }
  const AudioDecoder& audio() const { return audio_; }
  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }

 private:
  Decoder(EgressResampler egress, AudioDecoder audio, EffectRuntimes runtimes)
      : audio_(std::move(audio)),
        egress_(std::move(egress)),
        pipeline_(std::make_shared<Pipeline>(std::move(runtimes))) {}

  AudioDecoder audio_;
  EgressResampler egress_;
  std::shared_ptr<Pipeline> pipeline_;
  std::uint32_t peer_id_ = 0;
  std::uint32_t ssrc_id_ = 0;
  Positions positions_;
};

}  // namespace vorn::media
