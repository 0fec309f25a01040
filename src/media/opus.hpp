// libopus encoder and decoder at 48 kHz stereo, one 20 ms block per call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/block.hpp"
#include "media/jitter.hpp"
#include "wire/datagram.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace vorn::media {

// A failed libopus call: "<call>: <libopus text for the code>".
struct OpusError {
  const char* call = "";  // static text, e.g. "opus_encode_float"
  int code = 0;           // libopus error code

  std::string message() const;
  bool operator==(const OpusError& o) const { return std::string_view(call) == o.call && code == o.code; }
};

struct AudioEncoderConfig {
  std::uint32_t packet_loss_perc = 15;
  std::uint32_t bitrate = 32000;  // bits per second
  bool application_voip = true;   // speech; false: general audio
};

namespace detail {
struct OpusEncoderDeleter {
  void operator()(OpusEncoder* enc) const;
};
struct OpusDecoderDeleter {
  void operator()(OpusDecoder* dec) const;
};
}  // namespace detail

class AudioEncoder {
 public:
  // Creates the libopus encoder and applies the controls; the first failing one ends creation.
  static Result<AudioEncoder, OpusError> create(const AudioEncoderConfig& config);

  AudioEncoder(AudioEncoder&&) noexcept = default;
  AudioEncoder& operator=(AudioEncoder&&) noexcept = default;

  // Encodes the block's 1920 samples into one packet and releases the samples
  // (also on failure). The result's payload views this encoder's output buffer
  // and stays valid until the next encode; ssrc_id is set. The sequence number
  // advances only on success.
  Result<AudioContent, OpusError> encode(Block& block);

  // "timestamp", "sequence_number", "is_silent" and the libopus state under "opus".
  nlohmann::ordered_json dump() const;

  std::uint32_t ssrc_id() const { return ssrc_id_; }
  std::uint32_t time_point() const { return time_point_; }
  void set_time_point(std::uint32_t t) { time_point_ = t; }
  void advance_time_point() { time_point_ += kTicksPerBlock; }
  // The sequence number of the next packet.
  std::uint32_t sequence_number() const { return sequence_number_; }
  bool is_silent() const { return is_silent_; }
  void set_silent(bool silent) { is_silent_ = silent; }

  OpusEncoder* raw() const { return enc_.get(); }

 private:
  AudioEncoder() = default;

  std::unique_ptr<OpusEncoder, detail::OpusEncoderDeleter> enc_;
  std::uint32_t ssrc_id_ = 0;
  std::uint32_t time_point_ = 0;
  std::uint32_t sequence_number_ = 0;
  bool is_silent_ = true;
  std::array<std::uint8_t, kMaxPacketBytes> out_{};
};

class AudioDecoder {
 public:
  static Result<AudioDecoder, OpusError> create(JitterBuffer jitter);

  AudioDecoder(AudioDecoder&&) noexcept = default;
  AudioDecoder& operator=(AudioDecoder&&) noexcept = default;

  void push(JitterEntry entry) { jitter_.push(std::move(entry)); }

  // The next 20 ms: decoded, concealed, or silent (flag set). A packet the
  // codec refuses is concealed, counted in the jitter statistics'
  // packets_corrupt and logged (the first as a warning). The jitter buffer
  // has advanced even when decoding fails.
  Result<Block, OpusError> pop();

  // "timestamp", "sequence_number", "is_silent", "jitter_buffer" and "opus".
  nlohmann::ordered_json dump() const;

  const JitterBuffer& jitter() const { return jitter_; }
  bool is_silent() const { return !jitter_.in_voice(); }
  OpusDecoder* raw() const { return dec_.get(); }

 private:
  AudioDecoder() = default;

  std::unique_ptr<OpusDecoder, detail::OpusDecoderDeleter> dec_;
  JitterBuffer jitter_;
  std::unique_ptr<float[]> scratch_;  // target of discarded FEC decodes
};

// Display names of libopus control values; null for a value outside the list.
nlohmann::ordered_json opus_bandwidth_name(int bandwidth);
nlohmann::ordered_json opus_bitrate_name(int bitrate);
nlohmann::ordered_json opus_signal_name(int signal);

}  // namespace vorn::media
