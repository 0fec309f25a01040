/*
 * Drives the Encoder from host samples to wire datagrams. push resamples host audio into blocks
 * held in a bounded queue. Each pop takes one block through the effect pipeline and writes at most
 * one datagram, which the pop helper parses back after its session prefix byte. Three custom
 * processors stand in for effects: Marker scripts which blocks are silent, Delay holds one block
 * back, and Thrower fails inside the pipeline. The tests cover silence suppression with its
 * end-of-spurt packet, the audio clock and sequence numbers, channel positions and when they are
 * sent, queue overflow, error texts and the dump.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "media/encoder.hpp"
#include "wire/datagram.hpp"

namespace {

using namespace vorn;
using namespace vorn::media;
using namespace std::chrono_literals;

// Every test starts at the clock's epoch; the interval test measures its times from it.
const Clock::time_point kT0{};

// Marks each block silent or not from a script; blocks beyond it are voice.
class Marker : public CustomProcessor {
 public:
  explicit Marker(std::deque<bool> silent) : silent(std::move(silent)) {}
  void process(std::optional<Block>& block) override {
    if (!block) return;
    bool s = false;
    // Once the script runs out, blocks are marked as voice (false).
    if (!silent.empty()) {
      s = silent.front();
      silent.pop_front();
    }
    block->set_flag(s);
  }
  nlohmann::json describe() const override { return {{"type", "marker"}}; }
  std::deque<bool> silent;
};

// Holds each block back by one.
class Delay : public CustomProcessor {
 public:
  // The first call yields nothing and keeps the block; each later call yields the block from the
  // call before.
  void process(std::optional<Block>& block) override { std::swap(block, held); }
  nlohmann::json describe() const override { return nullptr; }
  std::optional<Block> held;
};

class Thrower : public CustomProcessor {
 public:
  // An exception inside the pipeline: pop reports it as "lock poisoned", and the dump fails from
  // then on, as FailuresAndTheirTexts checks.
  void process(std::optional<Block>&) override { throw std::runtime_error("boom"); }
  nlohmann::json describe() const override { return nullptr; }
};

std::vector<float> tone(std::size_t samples, float level = 0.3f) {
  std::vector<float> s(samples);
  // The step is fixed at 48000 Hz whatever rate the encoder is configured for.
  for (std::size_t i = 0; i < samples; ++i) s[i] = level * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
  return s;
}

// EXPECT is used because ASSERT_* macros only work in functions returning void.
Encoder make(EncoderConfig config = {}, std::uint32_t peer_id = 0, Clock::time_point now = kT0) {
  auto e = Encoder::create(peer_id, config, {}, now);
  EXPECT_TRUE(e.ok()) << e.error().message();
  return std::move(e).value();
}

struct Popped {
  std::vector<std::uint8_t> bytes;
  Datagram datagram;

  const MediaHeader& header() const { return *datagram.media_header(); }
  const AudioContent* audio() const {
    auto* a = std::get_if<Datagram::Audio>(&datagram.value);
    return a ? &a->content : nullptr;
  }
};

// Pops one datagram and parses it back; nullopt when nothing was sent.
std::optional<Popped> pop(Encoder& e, Clock::time_point now = kT0) {
  // Sized to kMaxDatagramBytes, the largest datagram the encoder writes.
  std::array<std::uint8_t, Encoder::kMaxDatagramBytes> out{};
  auto n = e.pop(out, now);
  EXPECT_TRUE(n.ok()) << n.error().message();
  // A successful pop whose result tests false means nothing was sent; otherwise **n is the number
  // of bytes written.
  if (!n.ok() || !*n) return std::nullopt;
  Popped p;
  p.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(**n));
  // The datagram proper starts after this byte, so bytes[1] is its kind.
  EXPECT_EQ(p.bytes.at(0), 0x00);  // session prefix
  auto d = Datagram::parse(std::span<const std::uint8_t>(p.bytes).subspan(1));
  EXPECT_TRUE(d.ok());
  p.datagram = std::move(d).value();
  return p;
}

std::vector<std::uint8_t> channels_of(const MediaHeader& h) {
  std::vector<std::uint8_t> out;
  for (const auto& c : h.channels) out.push_back(c.channel.value());
  return out;
}

Channel ch(std::uint8_t c) { return Channel::make(c).value(); }

TEST(Encoder, EveryBlockIsSentWithoutVoiceActivityEffect) {
  EncoderConfig config;
  config.stereo = true;
  Encoder e = make(config, 77);
  EXPECT_FALSE(pop(e));  // nothing pushed: nothing sent
  EXPECT_TRUE(e.is_silent());

  // The clock and sequence number start wherever a new encoder sets them, so the checks are
  // relative to t0 and s0.
  const std::uint32_t t0 = e.audio().time_point();
  const std::uint32_t s0 = e.audio().sequence_number();
  e.push(std::vector<float>(3 * kBlockSamples, 0.0f));  // digital silence is still "voice" here
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto p = pop(e);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes[1], 0x01);  // audio kind
    EXPECT_EQ(p->header().peer_id, 77u);
    EXPECT_EQ(channels_of(p->header()), std::vector<std::uint8_t>{0});
    ASSERT_TRUE(p->audio());
    // The clock advances before a block is stamped: the first packet carries t0 + kTicksPerBlock.
    EXPECT_EQ(p->audio()->time_point, t0 + (i + 1) * kTicksPerBlock);
    // Sequence numbers start at s0 itself and rise by one per packet.
    EXPECT_EQ(p->audio()->sequence_number, s0 + i);
    EXPECT_FALSE(p->audio()->is_end_of_spurt);
    EXPECT_FALSE(p->audio()->payload.empty());
  }
  EXPECT_FALSE(pop(e));
  // is_silent was true before anything was sent and turns false after voice.
  EXPECT_FALSE(e.is_silent());
}

TEST(Encoder, SilenceIsSuppressedAfterOneEndOfSpurt) {
  Encoder e = make();
  // silent (start), voice, voice, silent (end of spurt), silent, silent, voice
  const std::deque<bool> script{true, false, false, true, true, true, false};
  ASSERT_TRUE(e.pipeline()->insert(0, Effect::custom(std::make_unique<Marker>(script))).ok());
  const std::uint32_t t0 = e.audio().time_point();
  const std::uint32_t s0 = e.audio().sequence_number();
  e.push(tone(script.size() * kFrameSamples));

  struct Sent {
    std::uint32_t block;  // 1-based index of the block the packet carries
    bool end_of_spurt;
  };
  // Block 1 is silent at the start and never sent, and blocks 2 and 3 are voice. Block 4 is the
  // first silence and goes out marked as end of spurt, 5 and 6 are suppressed, and 7 starts a new
  // spurt. Sequence numbers stay consecutive across the gap, while time points jump over the
  // skipped blocks.
  const std::vector<Sent> expected{{2, false}, {3, false}, {4, true}, {7, false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto p = pop(e);
    ASSERT_TRUE(p && p->audio()) << i;
    EXPECT_EQ(p->audio()->time_point, t0 + expected[i].block * kTicksPerBlock) << i;
    EXPECT_EQ(p->audio()->sequence_number, s0 + std::uint32_t(i)) << i;
    EXPECT_EQ(p->audio()->is_end_of_spurt, expected[i].end_of_spurt) << i;
  }
  EXPECT_FALSE(pop(e));
  // Suppressed blocks still advanced the clock: seven blocks in, seven ticks.
  EXPECT_EQ(e.audio().time_point(), t0 + 7 * kTicksPerBlock);
}

TEST(Encoder, SilentFirstBlockIsDiscardedButAdvancesTheClock) {
  Encoder e = make();
  ASSERT_TRUE(e.pipeline()->insert(0, Effect::custom(std::make_unique<Marker>(std::deque<bool>{true}))).ok());
  const std::uint32_t t0 = e.audio().time_point();
  e.push(tone(kFrameSamples));
  EXPECT_FALSE(pop(e));
  EXPECT_EQ(e.audio().time_point(), t0 + kTicksPerBlock);
  EXPECT_TRUE(e.is_silent());
}

TEST(Encoder, HeldBackBlocksAdvanceTheClockWhenTheyComeOut) {
  Encoder e = make();
  ASSERT_TRUE(e.pipeline()->insert(0, Effect::custom(std::make_unique<Delay>())).ok());
  const std::uint32_t t0 = e.audio().time_point();
  e.push(tone(kFrameSamples));
  EXPECT_FALSE(pop(e));  // taken by the effect, queue now empty
  // The clock moves only when a block leaves the pipeline, so the block Delay keeps does not count
  // yet.
  EXPECT_EQ(e.audio().time_point(), t0);
  e.push(tone(2 * kFrameSamples));
  auto p = pop(e);  // the held first block comes out with the second push
  ASSERT_TRUE(p && p->audio());
  EXPECT_EQ(p->audio()->time_point, t0 + kTicksPerBlock);
  // Of the two blocks pushed, one went into Delay and the other is still queued.
  EXPECT_EQ(e.queued_blocks(), 1u);
}

TEST(Encoder, PositionsAreSortedUniqueAndLimited) {
  Encoder e = make();
  // Channel 3 is set twice, with the second call replacing the first, and channel 0 is present
  // from the start, so four sorted channels remain.
  for (std::uint8_t c : {9, 3, 60, 3}) ASSERT_TRUE(e.set_position(Position::make(ch(c), c, 0, 0)).ok());
  std::vector<std::uint8_t> channels;
  for (const auto& p : e.positions()) channels.push_back(p.channel.value());
  EXPECT_EQ(channels, (std::vector<std::uint8_t>{0, 3, 9, 60}));

  ASSERT_TRUE(e.set_position(Position::make(ch(3), 1.5, -2, 0.0625)).ok());  // replaces
  EXPECT_EQ(e.positions()[1].position(), Position::make(ch(3), 1.5, -2, 0.0625));

  // Fills up to the limit of 12 with new channels from 20 upwards.
  for (std::uint8_t c = 20; e.positions().size() < 12; ++c) ASSERT_TRUE(e.set_position(Position::origin(ch(c))).ok());
  auto full = e.set_position(Position::origin(ch(63)));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "position limit reached (12)");
  // At the limit only new channels are refused.
  EXPECT_TRUE(e.set_position(Position::make(ch(60), 1, 1, 1)).ok());  // existing channel still replaces
  EXPECT_EQ(e.positions().size(), 12u);

  e.clear_position(ch(3));
  e.clear_position(ch(42));  // unknown: nothing changes
  // Only the clear of channel 3 removed anything: 12 down to 11.
  EXPECT_EQ(e.positions().size(), 11u);
  EXPECT_FALSE(std::any_of(e.positions().begin(), e.positions().end(),
                           [](const ChannelPosition& p) { return p.channel == Channel::make(3).value(); }));
}

TEST(Encoder, PositionChangeGoesOutAtOnceWithoutInterval) {
  Encoder e = make();
  // Eight silent blocks: every block pushed in this test is discarded, so only a position update
  // can produce a datagram.
  ASSERT_TRUE(e.pipeline()->insert(0, Effect::custom(std::make_unique<Marker>(std::deque<bool>(8, true)))).ok());

  ASSERT_TRUE(e.set_position(Position::make(ch(5), 0, 0, 0.0625)).ok());
  EXPECT_FALSE(pop(e));  // empty queue: not even a position update
  e.push(tone(kFrameSamples));
  auto p = pop(e);  // silent block discarded, but the change is sent
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes[1], 0x00);  // media kind, no audio
  EXPECT_EQ(channels_of(p->header()), (std::vector<std::uint8_t>{0, 5}));
  // Channel 5 at (0, 0, 1/16) is written as 0x94 0x05 0x00 0x00 0x01.
  EXPECT_EQ(std::vector<std::uint8_t>(p->bytes.end() - 5, p->bytes.end()),
            (std::vector<std::uint8_t>{0x94, 0x05, 0x00, 0x00, 0x01}));

  e.push(tone(kFrameSamples));
  EXPECT_FALSE(pop(e));  // flag cleared by the previous datagram

  e.clear_position(ch(42));  // even a no-op clear is announced
  e.push(tone(kFrameSamples));
  EXPECT_TRUE(pop(e));
}

TEST(Encoder, IntervalForcesPositionDatagrams) {
  EncoderConfig config;
  // Forced updates fall due 100 ms apart, counted from the creation time kT0.
  config.position_update_interval = 100ms;
  Encoder e = make(config, 0, kT0);
  ASSERT_TRUE(e.pipeline()->insert(0, Effect::custom(std::make_unique<Marker>(std::deque<bool>(16, true)))).ok());
  auto silent_pop = [&](Clock::time_point now) {
    e.push(tone(kFrameSamples));
    return pop(e, now);
  };

  ASSERT_TRUE(e.set_position(Position::origin(ch(7))).ok());
  EXPECT_FALSE(silent_pop(kT0));  // changes wait for the next forced update
  auto p = silent_pop(kT0 + 1ms);  // past the creation time: forced
  ASSERT_TRUE(p);
  EXPECT_EQ(channels_of(p->header()), (std::vector<std::uint8_t>{0, 7}));
  EXPECT_FALSE(silent_pop(kT0 + 100ms));  // next update at 100 ms, not past yet
  EXPECT_TRUE(silent_pop(kT0 + 101ms));   // next update now at 200 ms
  EXPECT_FALSE(silent_pop(kT0 + 150ms));
  EXPECT_TRUE(silent_pop(kT0 + 950ms));   // far behind: next update becomes now + 100 ms
  EXPECT_FALSE(silent_pop(kT0 + 1000ms));
  // 1051 ms is past the 1050 ms due time set by the update at 950 ms.
  EXPECT_TRUE(silent_pop(kT0 + 1051ms));
}

TEST(Encoder, FullQueueDropsTheOldestBlocksAndKeepsTheClock) {
  EncoderConfig config;
  config.max_queued_blocks = 4;
  Encoder e = make(config);
  const std::uint32_t t0 = e.audio().time_point();
  // Ten blocks against a limit of four: each block beyond the fourth pushes the oldest out,
  // leaving blocks 7 to 10 (1-based) queued.
  std::vector<float> samples(10 * kFrameSamples);
  for (std::size_t b = 0; b < 10; ++b)  // block b carries the value b / 100
    std::fill_n(samples.begin() + std::ptrdiff_t(b * kFrameSamples), kFrameSamples, float(b) / 100);
  e.push(samples);
  EXPECT_EQ(e.queued_blocks(), 4u);
  EXPECT_EQ(e.dropped_blocks(), 6u);

  auto p = pop(e);
  ASSERT_TRUE(p && p->audio());
  EXPECT_EQ(p->audio()->time_point, t0 + 7 * kTicksPerBlock);  // the 7th block is the oldest kept
  auto dump = e.dump();
  ASSERT_TRUE(dump.ok());
  // After one pop, three blocks remain queued and the dropped count stays 6.
  EXPECT_EQ((*dump)["queue"], (nlohmann::ordered_json{{"entries", 3}, {"size", 3 * 1920}, {"dropped", 6}}));
}

TEST(Encoder, FailuresAndTheirTexts) {
  {
    Encoder e = make();
    e.push(tone(2 * kFrameSamples));
    // 16 bytes is too small for the encoded audio datagram, so writing it fails.
    std::array<std::uint8_t, 16> tiny{};
    auto r = e.pop(tiny, kT0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to encode packet; failed to write whole buffer");
    EXPECT_EQ(e.queued_blocks(), 1u);  // the block taken is consumed
  }
  {
    Encoder e = make();
    ASSERT_TRUE(e.pipeline()->insert(0, Effect::custom(std::make_unique<Thrower>())).ok());
    e.push(tone(2 * kFrameSamples));
    std::array<std::uint8_t, Encoder::kMaxDatagramBytes> out{};
    auto r = e.pop(out, kT0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "lock poisoned");
    // The failing block is still taken: one of the two pushed remains.
    EXPECT_EQ(e.queued_blocks(), 1u);
    EXPECT_FALSE(e.dump().ok());
  }
  EncoderConfig bad_bitrate;
  bad_bitrate.bitrate = 0;
  auto a = Encoder::create(0, bad_bitrate);
  ASSERT_FALSE(a.ok());
  // rfind from position 0 returns 0 only when the message starts with the prefix; the Opus error
  // text follows it.
  EXPECT_EQ(a.error().message().rfind("opus_encoder_ctl(OPUS_SET_BITRATE): ", 0), 0u) << a.error().message();

  EncoderConfig bad_rate;
  bad_rate.sample_rate = 0;
  auto b = Encoder::create(0, bad_rate);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "unsupported sample rate 0; must be in range 188..=12288000");
}

TEST(Encoder, ResamplesAnyHostFormatIntoBlocks) {
  struct Case {
    std::uint32_t rate;
    bool stereo;
  };
  for (Case c : {Case{44100, true}, Case{16000, false}, Case{48000, false}}) {
    EncoderConfig config;
    config.sample_rate = c.rate;
    config.stereo = c.stereo;
    Encoder e = make(config);
    // One second of host audio yields about 50 blocks (the converter keeps a few samples back).
    e.push(tone(std::size_t(c.rate) * (c.stereo ? 2 : 1)));
    EXPECT_GE(e.queued_blocks(), 49u) << c.rate;
    EXPECT_LE(e.queued_blocks(), 50u) << c.rate;
    EXPECT_EQ(e.sample_rate(), c.rate);
    EXPECT_EQ(e.stereo(), c.stereo);
  }
}

TEST(Encoder, DumpKeys) {
  Encoder e = make();
  auto d = e.dump();
  ASSERT_TRUE(d.ok());
  std::vector<std::string> keys;
  for (auto it = d->begin(); it != d->end(); ++it) keys.push_back(it.key());
  // The dump's keys come in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"sample_rate", "stereo", "queue", "encoder", "pipeline"}));
  // A new encoder counts as silent and has an empty pipeline.
  EXPECT_EQ((*d)["encoder"]["is_silent"], true);
  EXPECT_EQ((*d)["pipeline"], nlohmann::json::array());
}

}  // namespace
