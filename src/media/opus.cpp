/*
 * Wraps libopus for the voice path. AudioEncoder::create configures an encoder with in-band FEC,
 * constant bitrate, expected loss, bitrate and a voice or music hint. It also draws a random
 * initial SSRC, time point and sequence number. encode turns one block into an AudioContent whose
 * payload points into the encoder's own buffer. AudioDecoder owns a JitterBuffer; each pop takes
 * one frame decision and either decodes the packet, recovers a lost frame from the next packet's
 * FEC data, conceals, or returns a block flagged as silence. Both dump their state and libopus
 * settings as JSON, with null for any query libopus rejects.
 */
#include "media/opus.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLog = "vorn::media::opus";

// Per-thread generator, seeded once per thread from the OS's secure source.
std::mt19937_64& thread_rng() {
  // Thirty-two secure bytes become eight little-endian words that seed the generator through
  // seed_seq; this runs once per thread.
  thread_local std::mt19937_64 rng = [] {
    std::array<std::uint8_t, 32> bytes;
    fill_secure_random(bytes);
    std::array<std::uint32_t, 8> words;
    for (std::size_t i = 0; i < words.size(); ++i)
      words[i] = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                 std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
  }();
  return rng;
}

// Takes the upper 32 bits of the 64-bit output.
std::uint32_t next_u32() { return static_cast<std::uint32_t>(thread_rng()() >> 32); }

template <class Ctl>
std::optional<int> get_int(Ctl ctl, int request) {
  // Returns nullopt when libopus rejects the query, which dump turns into null.
  opus_int32 v = 0;
  if (ctl(request, &v) != OPUS_OK) return std::nullopt;
  return v;
}

nlohmann::ordered_json int_or_null(std::optional<int> v) { return v ? nlohmann::ordered_json(*v) : nullptr; }
nlohmann::ordered_json bool_or_null(std::optional<int> v) { return v ? nlohmann::ordered_json(*v != 0) : nullptr; }

template <class Ctl>
nlohmann::ordered_json final_range(Ctl ctl) {
  opus_uint32 v = 0;
  // The final range is unsigned, so it has its own query rather than going through get_int.
  if (ctl(OPUS_GET_FINAL_RANGE_REQUEST, &v) != OPUS_OK) return nullptr;
  return v;
}

nlohmann::ordered_json named(std::optional<int> v, nlohmann::ordered_json (*name)(int)) {
  return v ? name(*v) : nullptr;
}

}  // namespace

// Joins the failing call's name with libopus's text for the code.
std::string OpusError::message() const { return fmt::format("{}: {}", call, opus_strerror(code)); }

nlohmann::ordered_json opus_bandwidth_name(int bandwidth) {
  switch (bandwidth) {
    case OPUS_AUTO: return "Auto";
    case OPUS_BANDWIDTH_NARROWBAND: return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND: return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND: return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND: return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND: return "Fullband";
    // Unknown bandwidth values map to null.
    default: return nullptr;
  }
}

nlohmann::ordered_json opus_bitrate_name(int bitrate) {
  if (bitrate == OPUS_AUTO) return "Auto";
  if (bitrate == OPUS_BITRATE_MAX) return "Max";
  // Explicit rates render as Bits(n); zero and other negative values give null.
  if (bitrate > 0) return fmt::format("Bits({})", bitrate);
  return nullptr;
}

nlohmann::ordered_json opus_signal_name(int signal) {
  switch (signal) {
    case OPUS_AUTO: return "Auto";
    case OPUS_SIGNAL_VOICE: return "Voice";
    case OPUS_SIGNAL_MUSIC: return "Music";
    default: return nullptr;
  }
}

void detail::OpusEncoderDeleter::operator()(OpusEncoder* enc) const { opus_encoder_destroy(enc); }
void detail::OpusDecoderDeleter::operator()(OpusDecoder* dec) const { opus_decoder_destroy(dec); }

// ---- encoder ----

Result<AudioEncoder, OpusError> AudioEncoder::create(const AudioEncoderConfig& config) {
  // VoIP mode pairs with the voice signal hint set below, and audio mode with music.
  const int application = config.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO;
  int rc = OPUS_OK;
  AudioEncoder e;
  e.enc_.reset(opus_encoder_create(kSampleRate, kChannels, application, &rc));
  // A null encoder with an OK code is reported as OPUS_ALLOC_FAIL, so the error always carries a
  // failing code.
  if (rc != OPUS_OK || !e.enc_) return err(OpusError{"opus_encoder_create", rc != OPUS_OK ? rc : OPUS_ALLOC_FAIL});
  OpusEncoder* enc = e.enc_.get();

  // Mode 2 where libopus knows it, else mode 1.
  rc = opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(2));
  // Creation fails only if mode 1 is refused as well.
  if (rc != OPUS_OK) rc = opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  if (rc != OPUS_OK) return err(OpusError{"opus_encoder_ctl(OPUS_SET_INBAND_FEC)", rc});
  // Turning VBR off gives constant bitrate; the VBR constraint is cleared as well.
  if ((rc = opus_encoder_ctl(enc, OPUS_SET_VBR(0))) != OPUS_OK)
    return err(OpusError{"opus_encoder_ctl(OPUS_SET_VBR)", rc});
  if ((rc = opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0))) != OPUS_OK)
    return err(OpusError{"opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", rc});
  // The config holds unsigned values but libopus takes opus_int32, so loss percentage and bitrate
  // are clamped to int32 max first and cannot turn negative in the cast.
  if ((rc = opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(
           std::min<std::uint32_t>(config.packet_loss_perc, 0x7fffffff))))) != OPUS_OK)
    return err(OpusError{"opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", rc});
  if ((rc = opus_encoder_ctl(
           enc, OPUS_SET_BITRATE(static_cast<opus_int32>(std::min<std::uint32_t>(config.bitrate, 0x7fffffff))))) !=
      OPUS_OK)
    return err(OpusError{"opus_encoder_ctl(OPUS_SET_BITRATE)", rc});
  if ((rc = opus_encoder_ctl(enc, OPUS_SET_SIGNAL(config.application_voip ? OPUS_SIGNAL_VOICE
                                                                          : OPUS_SIGNAL_MUSIC))) != OPUS_OK)
    return err(OpusError{"opus_encoder_ctl(OPUS_SET_SIGNAL)", rc});

  // Three independent random draws give each new encoder unpredictable starting values for its
  // stream identifiers.
  e.ssrc_id_ = next_u32();
  e.time_point_ = next_u32();
  e.sequence_number_ = next_u32();
  return e;
}

Result<AudioContent, OpusError> AudioEncoder::encode(Block& block) {
  // One QoS timestamp is added before encoding and another after, the second only on success.
  block.add_qos_timestamp();
  auto samples = block.samples();
  // Anything but exactly one block of samples is refused as OPUS_BAD_ARG without calling the
  // codec.
  if (samples.size() != std::size_t(kBlockSamples)) return err(OpusError{"opus_encode_float", OPUS_BAD_ARG});
  // kFrameSamples is the per-channel frame length; the size of out_ bounds the packet.
  const opus_int32 n = opus_encode_float(enc_.get(), samples.data(), kFrameSamples, out_.data(),
                                         static_cast<opus_int32>(out_.size()));
  // Samples are released before n is checked, so a failed encode releases them too.
  block.release_samples();
  if (n < 0) return err(OpusError{"opus_encode_float", n});
  block.add_qos_timestamp();

  AudioContent content;
  // The sequence number advances only with an encoded packet. The time point is not advanced here;
  // Encoder advances it once per block, whether sent or not.
  content.sequence_number = sequence_number_++;
  content.time_point = time_point_;
  content.ssrc_id = ssrc_id_;
  content.is_end_of_spurt = block.flag();
  // The payload points into out_, so it stays valid only until the next encode.
  content.payload = std::span<const std::uint8_t>(out_.data(), static_cast<std::size_t>(n));
  return content;
}

nlohmann::ordered_json AudioEncoder::dump() const {
  OpusEncoder* enc = enc_.get();
  // One generic ctl lambda serves both the int queries and the unsigned final-range query.
  auto ctl = [enc](int request, auto* out) { return opus_encoder_ctl(enc, request, out); };

  nlohmann::ordered_json opus;
  opus["bandwidth"] = named(get_int(ctl, OPUS_GET_BANDWIDTH_REQUEST), opus_bandwidth_name);
  opus["bitrate"] = named(get_int(ctl, OPUS_GET_BITRATE_REQUEST), opus_bitrate_name);
  opus["final_range"] = final_range(ctl);
  opus["inband_fec"] = int_or_null(get_int(ctl, OPUS_GET_INBAND_FEC_REQUEST));
  opus["lookahead"] = int_or_null(get_int(ctl, OPUS_GET_LOOKAHEAD_REQUEST));
  opus["packet_loss_perc"] = int_or_null(get_int(ctl, OPUS_GET_PACKET_LOSS_PERC_REQUEST));
  opus["sample_rate"] = int_or_null(get_int(ctl, OPUS_GET_SAMPLE_RATE_REQUEST));
  opus["signal"] = named(get_int(ctl, OPUS_GET_SIGNAL_REQUEST), opus_signal_name);
  opus["vbr"] = bool_or_null(get_int(ctl, OPUS_GET_VBR_REQUEST));
  opus["vbr_constraint"] = bool_or_null(get_int(ctl, OPUS_GET_VBR_CONSTRAINT_REQUEST));

  nlohmann::ordered_json j;
  j["timestamp"] = time_point_;
  j["sequence_number"] = sequence_number_;
  j["is_silent"] = is_silent_;
  j["opus"] = std::move(opus);
  return j;
}

// ---- decoder ----

Result<AudioDecoder, OpusError> AudioDecoder::create(JitterBuffer jitter) {
  int rc = OPUS_OK;
  AudioDecoder d;
  // The decoder uses the same kSampleRate and kChannels as the encoder.
  d.dec_.reset(opus_decoder_create(kSampleRate, kChannels, &rc));
  if (rc != OPUS_OK || !d.dec_) return err(OpusError{"opus_decoder_create", rc != OPUS_OK ? rc : OPUS_ALLOC_FAIL});
  d.jitter_ = std::move(jitter);
  // Scratch receives FEC decodes whose samples are discarded.
  d.scratch_ = std::make_unique<float[]>(kBlockSamples);
  return d;
}

Result<Block, OpusError> AudioDecoder::pop() {
  Block block;
  // One jitter decision per call, so each pop yields exactly one frame.
  const JitterResult next = jitter_.pop();
  float* out = block.samples().data();
  // An empty span goes to libopus as null data, which it conceals as a lost frame. fec = 1 decodes
  // the packet's redundant copy of the preceding frame.
  auto decode = [&](std::span<const std::uint8_t> data, float* pcm, int fec) {
    return opus_decode_float(dec_.get(), data.empty() ? nullptr : data.data(),
                             static_cast<opus_int32>(data.size()), pcm, kFrameSamples, fec);
  };

  int rc = 0;
  switch (next.kind) {
    case JitterResult::Kind::Packet:
      if (next.accelerated) {
        // Frame dropped to catch up: let the decoder see the dropped frame's FEC copy; output unused.
        std::fill_n(scratch_.get(), kBlockSamples, 0.0f);
        (void)decode(next.payload, scratch_.get(), 1);
      }
      rc = decode(next.payload, out, 0);
      // count_corrupt runs first, so packets_corrupt == 1 singles out the first refusal for a
      // warning; later ones log at debug level.
      if (rc < 0) {
        // A packet the codec refuses (malformed, or longer than a frame) is
        // the sender's fault: its frame is concealed as a lost one.
        jitter_.count_corrupt();
        const OpusError refused{"opus_decode_float", rc};
        if (jitter_.stats().packets_corrupt == 1) {
          VORN_WARN(kLog, "concealed a packet that cannot be decoded ({}); later ones are only counted",
                    refused.message());
        } else {
          VORN_DEBUG(kLog, "concealed a packet that cannot be decoded ({})", refused.message());
        }
        // If concealment also fails, rc stays negative and pop returns the error below.
        rc = decode({}, out, 0);
      }
      break;
    case JitterResult::Kind::Silence:
      // Silence skips the decoder entirely; the flag is what marks the block.
      block.set_flag(true);
      return block;
    // A failed FEC decode of the next packet falls back to plain concealment. A failed concealment
    // is returned as an error.
    case JitterResult::Kind::Lost:
      // With the next packet: recover from its FEC data; without: conceal.
      rc = decode(next.has_payload ? next.payload : std::span<const std::uint8_t>{}, out, 1);
      // A next packet that cannot be decoded is counted when it plays.
      if (rc < 0 && next.has_payload) rc = decode({}, out, 0);
      break;
  }
  if (rc < 0) return err(OpusError{"opus_decode_float", rc});
  return block;
}

nlohmann::ordered_json AudioDecoder::dump() const {
  OpusDecoder* dec = dec_.get();
  auto ctl = [dec](int request, auto* out) { return opus_decoder_ctl(dec, request, out); };

  nlohmann::ordered_json opus;
  opus["bandwidth"] = named(get_int(ctl, OPUS_GET_BANDWIDTH_REQUEST), opus_bandwidth_name);
  opus["final_range"] = final_range(ctl);
  opus["sample_rate"] = int_or_null(get_int(ctl, OPUS_GET_SAMPLE_RATE_REQUEST));
  opus["gain"] = int_or_null(get_int(ctl, OPUS_GET_GAIN_REQUEST));
  opus["last_packet_duration"] = int_or_null(get_int(ctl, OPUS_GET_LAST_PACKET_DURATION_REQUEST));
  opus["pitch"] = int_or_null(get_int(ctl, OPUS_GET_PITCH_REQUEST));

  nlohmann::ordered_json j;
  // Decoder state comes from the jitter buffer: its playout point, the last played sequence number
  // (null before any) and whether it is mid-spurt.
  j["timestamp"] = jitter_.playout_point();
  j["sequence_number"] = jitter_.last_sequence_number() ? nlohmann::ordered_json(*jitter_.last_sequence_number())
                                                        : nlohmann::ordered_json(nullptr);
  j["is_silent"] = !jitter_.in_voice();
  j["jitter_buffer"] = jitter_.stats().to_json();
  j["opus"] = std::move(opus);
  return j;
}

}  // namespace vorn::media
