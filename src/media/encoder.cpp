/*
 * Turns captured host samples into outgoing voice datagrams. push hands samples to the resampler
 * and queues each block it returns in a bounded BlockQueue. When that queue is full, the oldest
 * block is dropped and the codec's time point still advances. pop drains queued blocks through the
 * shared effect pipeline, skips repeated silence, encodes at most one packet and writes one
 * datagram with the peer ID and the channel positions. set_position and clear_position keep that
 * list sorted and, without an update interval, mark it for the next pop that finds queued audio.
 */
#include "media/encoder.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/byte_writer.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLog = "vorn::media::encoder";

}  // namespace

std::string EncoderError::message() const {
  // Serialization and position-limit errors get their own wording; the generic lambda takes each
  // other alternative's own message().
  return std::visit(Overloaded{
                        [](const SerializationError& e) { return fmt::format("failed to encode packet; {}", e.message()); },
                        [](const PositionLimit& e) { return fmt::format("position limit reached ({})", e.limit); },
                        [](const auto& e) { return std::string(e.message()); },
                    },
                    error);
}

// ---- queue ----

void detail::BlockQueue::push_back(Block&& block) {
  // Storage is full but the queue is not, so storage grows to twice its size, at least 8 and at
  // most the capacity. With capacity 250 the sizes run 8, 16, ..., 128, 250. Live blocks move over
  // in FIFO order from index 0.
  if (size_ == slots_.size()) {
    const std::size_t grown_size = std::min(capacity_, std::max<std::size_t>(8, slots_.size() * 2));
    std::vector<std::optional<Block>> grown(grown_size);
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + size_) % slots_.size()] = std::move(block);
  ++size_;
}

Block detail::BlockQueue::pop_front() {
  // Resetting the moved-from slot keeps slots outside the live range empty.
  Block block = std::move(*slots_[head_]);
  slots_[head_].reset();
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return block;
}

// ---- encoder ----

Encoder::Encoder(IngressResampler resampler, AudioEncoder audio, std::uint32_t peer_id, const EncoderConfig& config,
                 const EffectRuntimes& runtimes, Clock::time_point now)
    : resampler_(std::move(resampler)),
      queue_(std::max<std::size_t>(1, config.max_queued_blocks)),
      audio_(std::move(audio)),
      peer_id_(peer_id),
      positions_{ChannelPosition::from(Position::origin(Channel()))},
      pipeline_(std::make_shared<Pipeline>(runtimes)),
      interval_(config.position_update_interval),
      next_update_(now) {}

Result<Encoder, EncoderError> Encoder::create(std::uint32_t peer_id, const EncoderConfig& config,
                                              const MediaDependencies& dependencies, Clock::time_point now) {
  auto audio = AudioEncoder::create({config.packet_loss_perc, config.bitrate, config.application_voip});
  if (!audio.ok()) return err(EncoderError{audio.error()});
  auto resampler = IngressResampler::create(config.sample_rate, config.stereo);
  if (!resampler.ok()) return err(EncoderError{resampler.error()});
  return Encoder(std::move(resampler).value(), std::move(audio).value(), peer_id, config,
                 dependencies.effect_runtimes, now);
}

void Encoder::push(std::span<const float> samples) {
  resampler_.push(samples, [this](Block&& block) {
    if (queue_.full()) {
      // Nobody pops: the oldest audio is the least useful. Its 20 ms still
      // pass on the media clock, so receivers see a gap rather than a jump back.
      (void)queue_.pop_front();
      audio_.advance_time_point();
      // Compares the count before the increment, so only the first drop since the last pop warns.
      // For example, a pop leaves both at 5; the next drop tests 5 == 5 and warns, and the one
      // after tests 6 == 5 and stays quiet.
      if (dropped_++ == dropped_at_last_pop_)
        VORN_WARN(kLog, "encoder queue full ({} blocks); dropping the oldest audio until the next pop",
                  queue_.capacity());
    }
    queue_.push_back(std::move(block));
  });
}

Result<std::optional<std::size_t>, EncoderError> Encoder::pop(std::span<std::uint8_t> out, Clock::time_point now) {
  using Out = std::optional<std::size_t>;
  // An empty queue sends nothing, not even a pending position change or a due update.
  if (queue_.empty()) return Out{};
  dropped_at_last_pop_ = dropped_;

  const Positions positions = positions_;
  std::optional<AudioContent> content;
  // Blocks held back by an effect and repeated silent blocks are consumed without output, so one
  // pop can drain several queued blocks.
  while (!content && !queue_.empty()) {
    std::optional<Block> block(queue_.pop_front());
    if (auto st = pipeline_->process(block); !st.ok()) return err(EncoderError{std::move(st).error()});
    if (!block) continue;  // held back by an effect

    // Every block out of the pipeline is 20 ms on the media clock, sent or not.
    audio_.advance_time_point();
    // The first flagged block after voice is still encoded, and encode marks its packet as end of
    // spurt from the flag. Later flagged blocks only consume media time.
    if (!block->flag()) {
      audio_.set_silent(false);
    } else if (!audio_.is_silent()) {
      audio_.set_silent(true);  // first silent block: sent as the end of the spurt
    } else {
      continue;
    }
    auto encoded = audio_.encode(*block);
    if (!encoded.ok()) return err(EncoderError{encoded.error()});
    content = *encoded;
  }

  bool send = false;
  // A due update forces a datagram even without audio. If the pop is more than an interval late,
  // the next update is set one interval past now so missed updates are not sent in a burst. With
  // interval 1 s, due at 10 s and now 12.5 s, 11 s is still past, so the next is 13.5 s.
  if (interval_ && now > next_update_) {
    send = true;
    next_update_ += *interval_;
    if (next_update_ < now) next_update_ = now + *interval_;
  } else {
    send = content.has_value() || position_changed_;
  }
  // position_changed_ is cleared even when nothing is sent; it is set only when there is no
  // interval.
  position_changed_ = false;
  if (!send) return Out{};

  MediaHeader header{peer_id_, positions};
  ByteWriter w(out);
  auto written = [&]() -> Status<SerializationError> {
    if (auto st = w.put(kSessionPrefix); !st.ok()) return err(SerializationError::from_io(std::move(st).error()));
    if (content) return Datagram{Datagram::Audio{header, *content}}.serialize(w);
    return Datagram{Datagram::Media{header}}.serialize(w);
  }();
  if (!written.ok()) return err(EncoderError{std::move(written).error()});
  return Out{w.written()};
}

Status<EncoderError> Encoder::set_position(const Position& position) {
  const ChannelPosition entry = ChannelPosition::from(position);
  auto it = std::lower_bound(positions_.begin(), positions_.end(), entry.channel,
                             [](const ChannelPosition& p, Channel c) { return p.channel < c; });
  if (it != positions_.end() && it->channel == entry.channel) {
    *it = entry;
  } else {
    // Appends, then rotates the new entry into sorted place: channels 1, 4, 7 plus 5 gives 1, 4,
    // 7, 5, then 1, 4, 5, 7. A full list refuses the push and stays unchanged.
    const auto at = it - positions_.begin();
    if (!positions_.push_back(entry)) return err(EncoderError{EncoderError::PositionLimit{}});
    std::rotate(positions_.begin() + at, positions_.end() - 1, positions_.end());
  }
  if (!interval_) position_changed_ = true;
  return {};
}

void Encoder::clear_position(Channel channel) {
  // Rebuilding keeps the sort order; clearing an absent channel still marks a change.
  Positions kept;
  for (const ChannelPosition& p : positions_)
    if (p.channel != channel) kept.push_back(p);
  positions_ = kept;
  if (!interval_) position_changed_ = true;
}

Result<nlohmann::ordered_json, EncoderError> Encoder::dump() const {
  auto pipeline = pipeline_->dump();
  if (!pipeline.ok()) return err(EncoderError{pipeline.error()});
  nlohmann::ordered_json j;
  j["sample_rate"] = sample_rate();
  j["stereo"] = stereo();
  // size is the queued sample count: entries times kBlockSamples.
  j["queue"] = {{"entries", queue_.size()}, {"size", queue_.size() * std::size_t(kBlockSamples)}, {"dropped", dropped_}};
  j["encoder"] = audio_.dump();
  j["pipeline"] = std::move(pipeline).value();
  return j;
}

}  // namespace vorn::media
