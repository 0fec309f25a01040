/*
 * Implements the playback decoder. push strips the session prefix, parses the datagram, records
 * the sender's peer id and channel positions, and queues audio payloads into the jitter-fed
 * AudioDecoder. pop lets the egress resampler pull blocks through a callback that decodes one
 * block and runs the shared effect pipeline on it. Failures from each stage are wrapped in
 * DecoderError alternatives, and anything the resampler reports is flattened into Decode text.
 */
#include "media/decoder.hpp"

#include <chrono>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vorn::media {

namespace {

// Fixed round-trip hint given to every jitter entry that push queues; nothing in this file
// measures it.
constexpr std::chrono::milliseconds kRttHint{100};

}  // namespace

std::string DecoderError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        // Decode alternatives get the prefix here; the Opus, pipeline and resample alternatives
        // supply their own message().
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Decode>) {
          return fmt::format("failed to decode packet; {}", e.inner);
        } else {
          return e.message();
        }
      },
      error);
}

Result<Decoder, DecoderError> Decoder::create(std::uint32_t sample_rate, bool stereo,
                                              const MediaDependencies& dependencies,
                                              std::unique_ptr<JitterLogger> jitter_log) {
  // The jitter log is wrapped in a fresh JitterBuffer as is, so a null log goes through unchanged.
  return create(sample_rate, stereo, JitterBuffer(std::move(jitter_log)), dependencies.effect_runtimes);
}

Result<Decoder, DecoderError> Decoder::create(std::uint32_t sample_rate, bool stereo, JitterBuffer jitter,
                                              EffectRuntimes runtimes) {
  // The resampler is built first, so an unsupported playback rate fails before any audio decoder
  // exists; either failure returns without constructing a Decoder.
  auto egress = EgressResampler::create(sample_rate, stereo);
  if (!egress.ok()) return err(DecoderError{egress.error()});
  auto audio = AudioDecoder::create(std::move(jitter));
  if (!audio.ok()) return err(DecoderError{audio.error()});
  return Decoder(std::move(egress).value(), std::move(audio).value(), std::move(runtimes));
}

Result<bool, DecoderError> Decoder::push(std::span<const std::uint8_t> datagram) {
  // Only the one-byte session prefix this system's peers write is accepted.
  if (datagram.empty() || datagram[0] != kSessionPrefix) return err(DecoderError::decode("h3 frame id must be zero"));
  auto parsed = Datagram::parse(datagram.subspan(1));
  if (!parsed.ok()) return err(DecoderError::decode(parsed.error().message()));

  const MediaHeader* header = nullptr;
  const AudioContent* content = nullptr;
  // Media datagrams carry only a header and Audio ones carry header plus content. Socket datagrams
  // are an error, and any other kind returns false without touching state.
  if (auto* media = std::get_if<Datagram::Media>(&parsed->value)) {
    header = &media->header;
  } else if (auto* audio = std::get_if<Datagram::Audio>(&parsed->value)) {
    header = &audio->header;
    content = &audio->content;
  } else if (std::holds_alternative<Datagram::Socket>(parsed->value)) {
    return err(DecoderError::decode("not a media datagram"));
  } else {
    return false;  // unknown kind: ignored
  }

  // Computed before overwriting, so the result compares against the previous header; peer id and
  // positions are updated even by header-only datagrams.
  const bool changed = header->channels != positions_;
  peer_id_ = header->peer_id;
  positions_ = header->channels;
  // Only audio datagrams feed the jitter buffer and update ssrc_id_.
  if (content) {
    ssrc_id_ = content->ssrc_id;
    JitterEntry entry;
    entry.ssrc_id = content->ssrc_id;
    entry.sequence_number = content->sequence_number;
    entry.time_point = content->time_point;
    entry.payload.assign(content->payload.begin(), content->payload.end());
    entry.is_end_of_spurt = content->is_end_of_spurt;
    entry.full_rtt_hint = kRttHint;
    audio_.push(std::move(entry));
  }
  return changed;
}

Result<bool, DecoderError> Decoder::pop(std::span<float> output) {
  // Called by the egress resampler whenever it needs a block. The block is already popped from
  // audio_ when the pipeline runs, so a pipeline failure loses that block.
  auto next_block = [this]() -> Result<std::optional<Block>, DecoderError> {
    auto decoded = audio_.pop();
    if (!decoded.ok()) return err(DecoderError{decoded.error()});
    std::optional<Block> block(std::move(decoded).value());
    if (auto st = pipeline_->process(block); !st.ok()) return err(DecoderError{std::move(st).error()});
    return block;
  };
  auto out = egress_.process(output, next_block);
  // Resampler errors lose their type and keep only their text inside Decode.
  if (!out.ok()) return err(DecoderError::decode(out.error().message()));
  return out->is_silent;
}

ChannelMask Decoder::active_channels() const {
  ChannelMask mask;
  // Each listed channel sets its bit; a channel listed twice sets it once.
  for (const ChannelPosition& p : positions_) mask.insert(p.channel);
  return mask;
}

std::optional<Position> Decoder::position(Channel channel) const {
  // If a channel is listed more than once, the first entry wins.
  for (const ChannelPosition& p : positions_)
    if (p.channel == channel) return p.position();
  return std::nullopt;
}

Result<nlohmann::ordered_json, DecoderError> Decoder::dump() const {
  // The pipeline dump runs first, so its failure returns before any JSON is built.
  auto pipeline = pipeline_->dump();
  if (!pipeline.ok()) return err(DecoderError{pipeline.error()});
  nlohmann::ordered_json j;
  j["sample_rate"] = sample_rate();
  j["stereo"] = stereo();
  j["decoder"] = audio_.dump();
  j["pipeline"] = std::move(pipeline).value();
  return j;
}

}  // namespace vorn::media
