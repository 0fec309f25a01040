// Capture side: host samples in, voice datagrams out. Samples are cut into
// 48 kHz stereo blocks and queued; each pop runs queued blocks through the
// effect pipeline, suppresses silence, encodes and writes one datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/block.hpp"
#include "media/dependencies.hpp"
#include "media/opus.hpp"
#include "media/pipeline.hpp"
#include "media/resampler.hpp"
#include "wire/datagram.hpp"
#include "wire/position.hpp"

namespace vorn::media {

using Clock = std::chrono::steady_clock;

struct EncoderConfig {
  // Default bound of the block queue: 5 s of audio (about 1.9 MB).
  static constexpr std::size_t kDefaultMaxQueuedBlocks = 250;

  std::uint32_t sample_rate = kSampleRate;
  bool stereo = false;
  bool application_voip = true;
  std::uint32_t bitrate = 32000;
  std::uint32_t packet_loss_perc = 15;
  // Period of forced position datagrams; absent: position changes go out at once.
  std::optional<Clock::duration> position_update_interval;
  // Blocks kept while waiting for pop; older ones are dropped beyond this (at least 1).
  std::size_t max_queued_blocks = kDefaultMaxQueuedBlocks;
};

struct EncoderError {
  static constexpr std::size_t kPositionLimit = MediaHeader::kMaxChannels;

  struct PositionLimit {
    std::size_t limit = kPositionLimit;
    bool operator==(const PositionLimit&) const = default;
  };
  // Opus: the codec's text. Encode: "failed to encode packet; ...". Pipeline:
  // the pipeline's text. PositionLimit: "position limit reached (12)".
  // Resample: a capture rate the converter refuses, reported at creation.
  std::variant<OpusError, SerializationError, PipelineError, PositionLimit, ResampleError> error;

  std::string message() const;
  bool operator==(const EncoderError&) const = default;
};

namespace detail {

// Fixed-capacity FIFO of blocks; its storage grows on demand up to the
// capacity and is then reused, so steady use allocates nothing.
class BlockQueue {
 public:
  explicit BlockQueue(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }
  std::size_t capacity() const { return capacity_; }

  // Requires !full().
  void push_back(Block&& block);
  // Requires !empty().
  Block pop_front();

 private:
  std::vector<std::optional<Block>> slots_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

class Encoder {
 public:
  using Positions = MediaHeader::Channels;

  // The pipeline's effects load their runtimes from `dependencies`.
  static Result<Encoder, EncoderError> create(std::uint32_t peer_id, const EncoderConfig& config,
                                              const MediaDependencies& dependencies = {},
                                              Clock::time_point now = Clock::now());

  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;

  // Interleaved host samples; every completed block is queued. When the queue
  // is full the oldest block is dropped: its 20 ms still advance the media clock.
  void push(std::span<const float> samples);

  // Writes at most one datagram (session prefix included) into `out` and
  // returns its length; nullopt when there is nothing to send. A failed pop
  // has still consumed the blocks it took.
  Result<std::optional<std::size_t>, EncoderError> pop(std::span<std::uint8_t> out,
                                                       Clock::time_point now = Clock::now());

  // Inserts or replaces the entry for the position's channel (12 channels at most).
  Status<EncoderError> set_position(const Position& position);
  // Drops the channel's entry if present.
  void clear_position(Channel channel);

  // "sample_rate", "stereo", "queue" {"entries", "size", "dropped"}, "encoder", "pipeline".
  Result<nlohmann::ordered_json, EncoderError> dump() const;

  std::uint32_t sample_rate() const { return resampler_.sample_rate(); }
  bool stereo() const { return resampler_.stereo(); }
  bool is_silent() const { return audio_.is_silent(); }
  std::uint32_t peer_id() const { return peer_id_; }
  const Positions& positions() const { return positions_; }
  std::size_t queued_blocks() const { return queue_.size(); }
  // Blocks dropped because the queue was full.
  std::uint64_t dropped_blocks() const { return dropped_; }
  const AudioEncoder& audio() const { return audio_; }
  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }

  // The longest datagram pop writes: prefix, kind, a full media header and a
  // maximal packet.
  static constexpr std::size_t kMaxDatagramBytes =
      1 + 1 + 5 + 1 + MediaHeader::kMaxChannels * 17  // prefix, kind, peer ID, entries
      + 1 + 6 + 6 + 2 + 4 + kMaxPacketBytes;          // map, keys 1 to 3, key 4 with its length

 private:
  Encoder(IngressResampler resampler, AudioEncoder audio, std::uint32_t peer_id, const EncoderConfig& config,
          const EffectRuntimes& runtimes, Clock::time_point now);

  IngressResampler resampler_;
  detail::BlockQueue queue_;
  AudioEncoder audio_;
  std::uint32_t peer_id_;
  Positions positions_;
  std::shared_ptr<Pipeline> pipeline_;
  std::optional<Clock::duration> interval_;
  Clock::time_point next_update_;
  bool position_changed_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_at_last_pop_ = 0;  // warn once per overflow between pops
};

}  // namespace vorn::media
