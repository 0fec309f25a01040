/*
 * Tests the Opus encoder and decoder wrappers against libopus called directly. voice_block makes a
 * continuous stereo test signal, encode_stream turns it into packets with a single encoder, and
 * keys_of lists JSON keys in order for checking dump(). Decoder tests push JitterEntry packets and
 * pop one block per call. Beside this, a raw OpusDecoder is given the same sequence of normal, FEC
 * and loss calls the wrapper should make. Because samples must match exactly, any change in which
 * libopus call the wrapper picks for a jitter state shows up as a mismatch. Counters and log
 * output are checked at the end.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "media/opus.hpp"
#include "test_util.hpp"

namespace {

using namespace vorn::media;
using namespace std::chrono_literals;

// A voiced, slowly modulated harmonic signal, continuous across blocks.
Block voice_block(int index, float level = 0.3f) {
  Block b;
  // Samples are interleaved stereo: index 2i is the left channel and 2i+1 the right, with
  // kFrameSamples frames per block.
  auto s = b.samples();
  for (int i = 0; i < kFrameSamples; ++i) {
    // Time comes from the absolute frame index, so consecutive blocks continue one waveform with
    // no seam.
    const double t = double(index * kFrameSamples + i) / kSampleRate;
    // A 3 Hz envelope between 0.2 and 1.0.
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    double v = 0;
    // Six harmonics of 180 Hz, each at amplitude 1/h.
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 180 * h * t) / h;
    s[2 * i] = float(level * env * v / 2);
    // The right channel is a little quieter than the left, so the two channels differ.
    s[2 * i + 1] = float(level * env * v / 2.2);
  }
  return b;
}

std::vector<std::vector<std::uint8_t>> encode_stream(int blocks, const AudioEncoderConfig& config = {}) {
  // One encoder encodes the blocks in order, so its state carries across packets. Payloads are
  // copied into owned vectors.
  auto enc = AudioEncoder::create(config);
  EXPECT_TRUE(enc.ok());
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < blocks; ++i) {
    Block b = voice_block(i);
    auto c = enc->encode(b);
    EXPECT_TRUE(c.ok());
    packets.emplace_back(c->payload.begin(), c->payload.end());
  }
  return packets;
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so comparing this list checks the key order of dump().
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(OpusEncoder, AppliesControlsForEachApplication) {
  // The in-band FEC mode is 2 where this libopus accepts it, else 1.
  int rc = 0;
  // A probe encoder finds out whether this libopus accepts FEC mode 2. The expected inband_fec
  // value then matches either library.
  OpusEncoder* probe = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &rc);
  ASSERT_EQ(rc, OPUS_OK);
  const int fec_mode = opus_encoder_ctl(probe, OPUS_SET_INBAND_FEC(2)) == OPUS_OK ? 2 : 1;
  opus_encoder_destroy(probe);

  struct Case {
    bool voip;
    std::uint32_t bitrate;
    std::uint32_t loss;
    const char* bitrate_name;
    const char* signal;
  };
  for (auto c : {Case{true, 32000, 15, "Bits(32000)", "Voice"}, Case{false, 128000, 0, "Bits(128000)", "Music"}}) {
    // The config is {loss, bitrate, voip}. VOIP must give the VOIP application and signal Voice;
    // otherwise AUDIO and Music.
    auto enc = AudioEncoder::create({c.loss, c.bitrate, c.voip});
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    int app = 0;
    ASSERT_EQ(opus_encoder_ctl(enc->raw(), OPUS_GET_APPLICATION(&app)), OPUS_OK);
    EXPECT_EQ(app, c.voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO);

    // dump() runs before any encode, so is_silent is still true.
    auto d = enc->dump();
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"timestamp", "sequence_number", "is_silent", "opus"}));
    EXPECT_EQ(d["timestamp"], enc->time_point());
    EXPECT_EQ(d["sequence_number"], enc->sequence_number());
    EXPECT_EQ(d["is_silent"], true);
    const auto& o = d["opus"];
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"bandwidth", "bitrate", "final_range", "inband_fec",
                                                     "lookahead", "packet_loss_perc", "sample_rate", "signal",
                                                     "vbr", "vbr_constraint"}));
    EXPECT_EQ(o["bandwidth"], "Fullband");
    EXPECT_EQ(o["bitrate"], c.bitrate_name);
    EXPECT_EQ(o["inband_fec"], fec_mode);
    EXPECT_EQ(o["packet_loss_perc"], c.loss);
    EXPECT_EQ(o["sample_rate"], 48000);
    EXPECT_EQ(o["signal"], c.signal);
    EXPECT_EQ(o["vbr"], false);
    EXPECT_EQ(o["vbr_constraint"], false);
    // lookahead and final_range vary by library and state, so only their JSON types are checked.
    EXPECT_TRUE(o["lookahead"].is_number_integer());
    EXPECT_TRUE(o["final_range"].is_number_unsigned());
  }
}

TEST(OpusEncoder, StartsAtRandomCounters) {
  auto a = AudioEncoder::create({});
  auto b = AudioEncoder::create({});
  ASSERT_TRUE(a.ok() && b.ok());
  // Two encoders created one after the other must differ in all three counters, so none of them
  // starts at a fixed value.
  EXPECT_NE(a->sequence_number(), b->sequence_number());
  EXPECT_NE(a->time_point(), b->time_point());
  EXPECT_NE(a->ssrc_id(), b->ssrc_id());
}

TEST(OpusEncoder, EncodeFillsContentAndReleasesBlock) {
  auto enc = AudioEncoder::create({});
  ASSERT_TRUE(enc.ok());
  const std::uint32_t seq = enc->sequence_number();
  // The time point is advanced once here. Both encodes below must carry the same tp, so encode
  // does not move the time point.
  enc->advance_time_point();
  const std::uint32_t tp = enc->time_point();

  for (bool eos : {false, true}) {
    Block b = voice_block(0);
    b.set_flag(eos);
    auto c = enc->encode(b);
    ASSERT_TRUE(c.ok()) << c.error().message();
    // Each encode stamps the current sequence number and then increments it: the first encode gets
    // seq, the second seq+1, leaving seq+2.
    EXPECT_EQ(c->sequence_number, seq + (eos ? 1 : 0));
    EXPECT_EQ(c->time_point, tp);
    EXPECT_EQ(c->ssrc_id, enc->ssrc_id());
    EXPECT_EQ(c->is_end_of_spurt, eos);
    EXPECT_GT(c->payload.size(), 10u);
    EXPECT_LE(c->payload.size(), kMaxPacketBytes);
    // encode takes the block's samples and records QoS timestamps on it.
    EXPECT_TRUE(b.samples().empty());
    EXPECT_EQ(b.qos_timestamps().size(), 3u);
  }
  EXPECT_EQ(enc->sequence_number(), seq + 2);

  // An already released block is refused; the counter stays.
  Block released;
  // A block whose samples were released gives libopus no input. The result is OPUS_BAD_ARG, and
  // the sequence number must not move.
  released.release_samples();
  auto bad = enc->encode(released);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), std::string("opus_encode_float: ") + opus_strerror(OPUS_BAD_ARG));
  EXPECT_EQ(enc->sequence_number(), seq + 2);
}

TEST(OpusEncoder, ErrorTexts) {
  // A loss percentage of 101 is outside the 0 to 100 that libopus accepts. The message names the
  // ctl that failed.
  auto bad = AudioEncoder::create({/*packet_loss_perc=*/101, 32000, true});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument");
  // The message is the function name, a colon, and opus_strerror's text for the code.
  EXPECT_EQ((OpusError{"opus_encode_float", OPUS_BUFFER_TOO_SMALL}.message()), "opus_encode_float: buffer too small");
  EXPECT_EQ((OpusError{"opus_decode_float", OPUS_INVALID_PACKET}.message()), "opus_decode_float: corrupted stream");
}

TEST(OpusEncoder, ControlValueNames) {
  struct Case {
    int value;
    nlohmann::ordered_json bandwidth, bitrate, signal;
  };
  // Each name function returns null for values outside its set. 0 gives null for all three.
  const Case cases[] = {
      {OPUS_AUTO, "Auto", "Auto", "Auto"},
      {OPUS_BITRATE_MAX, nullptr, "Max", nullptr},
      {OPUS_BANDWIDTH_NARROWBAND, "Narrowband", "Bits(1101)", nullptr},
      {OPUS_BANDWIDTH_MEDIUMBAND, "Mediumband", "Bits(1102)", nullptr},
      {OPUS_BANDWIDTH_WIDEBAND, "Wideband", "Bits(1103)", nullptr},
      {OPUS_BANDWIDTH_SUPERWIDEBAND, "Superwideband", "Bits(1104)", nullptr},
      {OPUS_BANDWIDTH_FULLBAND, "Fullband", "Bits(1105)", nullptr},
      {OPUS_SIGNAL_VOICE, nullptr, "Bits(3001)", "Voice"},
      {OPUS_SIGNAL_MUSIC, nullptr, "Bits(3002)", "Music"},
      {0, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opus_bandwidth_name(c.value), c.bandwidth) << c.value;
    EXPECT_EQ(opus_bitrate_name(c.value), c.bitrate) << c.value;
    EXPECT_EQ(opus_signal_name(c.value), c.signal) << c.value;
  }
}

TEST(OpusDecoder, FreshDecoderPopsSilence) {
  // A decoder with nothing pushed pops a full block of zeros with the flag set.
  auto dec = AudioDecoder::create(JitterBuffer());
  ASSERT_TRUE(dec.ok());
  auto b = dec->pop();
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->flag());
  ASSERT_EQ(b->samples().size(), std::size_t(kBlockSamples));
  for (float v : b->samples()) ASSERT_EQ(v, 0.0f);

  auto d = dec->dump();
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{"timestamp", "sequence_number", "is_silent", "jitter_buffer", "opus"}));
  EXPECT_EQ(d["timestamp"], 1800);
  // With no packet seen, sequence_number is null and the one silent pop is counted in
  // audio_silence.
  EXPECT_TRUE(d["sequence_number"].is_null());
  EXPECT_EQ(d["is_silent"], true);
  EXPECT_EQ(d["jitter_buffer"]["audio_silence"], 1);
  EXPECT_EQ(keys_of(d["opus"]), (std::vector<std::string>{"bandwidth", "final_range", "sample_rate", "gain",
                                                           "last_packet_duration", "pitch"}));
  EXPECT_EQ(d["opus"]["sample_rate"], 48000);
  EXPECT_EQ(d["opus"]["gain"], 0);
}

// Drives the decoder through play, FEC recovery, concealment and catch-up, and
// checks every block against raw libopus making the calls those paths require.
TEST(OpusDecoder, DecodePathsMatchRawLibopus) {
  // A 15% expected loss in VOIP mode makes packets carry in-band FEC, which the recovery step
  // below depends on.
  const auto p = encode_stream(20, {15, 32000, true});
  auto dec = AudioDecoder::create(JitterBuffer());
  ASSERT_TRUE(dec.ok());
  int rc = 0;
  OpusDecoder* raw = opus_decoder_create(48000, 2, &rc);
  ASSERT_EQ(rc, OPUS_OK);

  // Time points start 0x1000 ticks below the uint32 limit and wrap during the run. Ordering must
  // hold across the wrap.
  const std::uint32_t base = 0xFFFFF000u;  // wraps during the run
  const std::uint32_t seq0 = 77;
  auto push = [&](int i) {
    JitterEntry e;
    e.sequence_number = seq0 + i;
    e.time_point = base + std::uint32_t(i) * kTicksPerBlock;
    e.payload = p[i];
    e.full_rtt_hint = 100ms;
    dec->push(std::move(e));
  };
  std::vector<float> want(kBlockSamples);
  // Builds the expected block by calling libopus with p[packet], or with null data for a loss, and
  // the given fec flag. It then pops one wrapper block and compares every sample. A silent pop
  // expects zeros and makes no libopus call, so raw only moves when the wrapper decodes.
  auto expect_pop = [&](const char* what, int packet, int fec, bool silent = false) {
    SCOPED_TRACE(what);
    std::fill(want.begin(), want.end(), 0.0f);
    if (!silent) {
      const std::uint8_t* data = packet >= 0 ? p[packet].data() : nullptr;
      const int len = packet >= 0 ? int(p[packet].size()) : 0;
      ASSERT_EQ(opus_decode_float(raw, data, len, want.data(), kFrameSamples, fec), kFrameSamples);
    }
    auto b = dec->pop();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->flag(), silent);
    ASSERT_EQ(b->samples().size(), want.size());
    for (int i = 0; i < kBlockSamples; ++i) ASSERT_EQ(b->samples()[i], want[i]) << i;
    if (!silent) {
      EXPECT_EQ(dec->dump()["opus"]["last_packet_duration"], kFrameSamples);
    }
  };

  push(0);
  // The first pop is silence while the jitter buffer builds its target delay.
  expect_pop("target delay", -1, 0, /*silent=*/true);
  push(1);
  expect_pop("play 0", 0, 0);
  push(2);
  expect_pop("play 1", 1, 0);
  push(4);  // 3 is lost
  expect_pop("play 2", 2, 0);
  // Packet 3 was never pushed but 4 is buffered, so 3 is rebuilt from 4's FEC data (fec=1), and 4
  // is then decoded normally.
  expect_pop("recover 3 from 4's FEC", 4, 1);
  expect_pop("play 4", 4, 0);
  // Packet 5 is missing and 6 is not yet pushed, so there is no FEC source. libopus gets null
  // data.
  expect_pop("conceal 5", -1, 1);
  push(6);
  expect_pop("play 6", 6, 0);
  // Ten packets at once overfill the buffer and start catch-up, which shows up as
  // audio_voice_accelerated.
  for (int i = 7; i <= 16; ++i) push(i);
  // Catch-up drops 7: the decoder sees 8's FEC copy of it, then 8 itself.
  {
    // This mirrors the wrapper decoding 7 from 8's FEC data. The wrapper returns no block for the
    // dropped 7, so this output is discarded.
    std::vector<float> scratch(kBlockSamples);
    ASSERT_EQ(opus_decode_float(raw, p[8].data(), int(p[8].size()), scratch.data(), kFrameSamples, 1),
              kFrameSamples);
  }
  expect_pop("play 8 after dropping 7", 8, 0);

  const auto d = dec->dump();
  // The last block played was packet 8.
  EXPECT_EQ(d["sequence_number"], seq0 + 8);
  EXPECT_EQ(d["is_silent"], false);
  const auto& s = d["jitter_buffer"];
  EXPECT_EQ(s["audio_lost_fec"], 1);
  EXPECT_EQ(s["audio_lost"], 2);
  EXPECT_EQ(s["audio_voice_accelerated"], 1);
  EXPECT_EQ(s["packets_processed"], 6);
  opus_decoder_destroy(raw);
}

TEST(OpusDecoder, RoundTripKeepsTheSignal) {
  const int kBlocks = 50;
  // No loss, 64 kbps and music mode, so the decoded signal stays close to the input.
  const auto p = encode_stream(kBlocks, {0, 64000, false});
  auto dec = AudioDecoder::create(JitterBuffer());
  ASSERT_TRUE(dec.ok());
  std::vector<float> in, out;
  for (int i = 0; i < kBlocks; ++i) {
    Block src = voice_block(i);
    // Only the left channel (even indexes) is kept, for both input and output.
    for (int k = 0; k < kBlockSamples; k += 2) in.push_back(src.samples()[k]);
    JitterEntry e;
    e.sequence_number = i;
    e.time_point = std::uint32_t(i) * kTicksPerBlock;
    e.payload = p[i];
    dec->push(std::move(e));
    auto b = dec->pop();
    ASSERT_TRUE(b.ok());
    for (int k = 0; k < kBlockSamples; k += 2) out.push_back(b->samples()[k]);
  }
  // Output lags by the jitter delay (two blocks) plus the codec delay.
  double best = 0;
  // Lags are searched from two frames' worth of samples up to 600 more, to cover codec delay. The
  // sum starts after ten frames so start-up is skipped.
  for (int lag = 2 * kFrameSamples; lag < 2 * kFrameSamples + 600; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 10 * kFrameSamples; i + lag < out.size(); ++i) {
      xy += in[i] * out[i + lag];
      xx += in[i] * in[i];
      yy += out[i + lag] * out[i + lag];
    }
    // Normalized cross-correlation. Above 0.95 needs a nearly identical waveform at some lag.
    best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.95);
}

TEST(OpusDecoder, SilenceAndBrokenPackets) {
  auto enc = AudioEncoder::create({});
  auto dec = AudioDecoder::create(JitterBuffer());
  ASSERT_TRUE(enc.ok() && dec.ok());
  Block quiet;
  // A default-constructed block is encoded, giving a real packet for a quiet frame.
  auto c = enc->encode(quiet);
  ASSERT_TRUE(c.ok());
  JitterEntry e;
  // The packet has a time point far from zero and no sequence number set. The first pop covers the
  // target delay, and the second must decode the packet: flag false and a full-length block.
  e.time_point = 1000 * kTicksPerBlock;
  e.payload.assign(c->payload.begin(), c->payload.end());
  dec->push(e);
  ASSERT_TRUE(dec->pop().ok());
  auto b = dec->pop();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->flag());
  EXPECT_EQ(b->samples().size(), std::size_t(kBlockSamples));
}

// Packets the codec refuses, between good ones: each such frame is concealed
// exactly as a lost one, the stream plays on, the decoder counts them and logs
// the first. Checked sample for sample against a plain libopus decoder that
// sees the good packets and a loss for each refused one.
TEST(OpusDecoder, ConcealsPacketsTheCodecRefuses) {
  auto p = encode_stream(7);
  // A well-formed 60 ms packet, longer than the frame a pop decodes.
  {
    int rc = 0;
    // A separate encoder makes one packet from three frames of constant input. The packet is
    // valid, but libopus refuses it because its 60 ms does not fit the single frame the wrapper
    // decodes into.
    OpusEncoder* long_frames = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &rc);
    ASSERT_EQ(rc, OPUS_OK);
    std::vector<float> pcm(3 * kBlockSamples, 0.1f);
    std::vector<std::uint8_t> out(4000);
    const int n = opus_encode_float(long_frames, pcm.data(), 3 * kFrameSamples, out.data(), int(out.size()));
    opus_encoder_destroy(long_frames);
    ASSERT_GT(n, 0);
    p[2].assign(out.begin(), out.begin() + n);
  }
  p[5] = {0xff, 0xff};  // code 3 claiming 63 frames of 20 ms

  auto sink = std::make_shared<vorn::test::LogCapture>();
  const auto old = vorn::log::threshold();
  // Every log level is captured. The old threshold is restored at the end.
  vorn::log::set_sink(sink, vorn::log::Level::Trace);

  auto dec = AudioDecoder::create(JitterBuffer());
  ASSERT_TRUE(dec.ok());
  int rc = 0;
  OpusDecoder* raw = opus_decoder_create(48000, 2, &rc);
  ASSERT_EQ(rc, OPUS_OK);
  auto push = [&](int i) {
    JitterEntry e;
    e.sequence_number = std::uint32_t(i);
    e.time_point = std::uint32_t(i) * kTicksPerBlock;
    e.payload = p[i];
    e.full_rtt_hint = 100ms;
    dec->push(std::move(e));
  };
  std::vector<float> want(kBlockSamples);
  // `packet` -1: a loss; `silent`: no decode at all.
  auto expect_pop = [&](const char* what, int packet, bool silent = false) {
    SCOPED_TRACE(what);
    std::fill(want.begin(), want.end(), 0.0f);
    if (!silent) {
      const std::uint8_t* data = packet >= 0 ? p[packet].data() : nullptr;
      const int len = packet >= 0 ? int(p[packet].size()) : 0;
      ASSERT_EQ(opus_decode_float(raw, data, len, want.data(), kFrameSamples, 0), kFrameSamples);
    }
    auto b = dec->pop();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->flag(), silent);
    for (int i = 0; i < kBlockSamples; ++i) ASSERT_EQ(b->samples()[i], want[i]) << i;
  };

  push(0);
  expect_pop("target delay", -1, /*silent=*/true);
  push(1);
  expect_pop("play 0", 0);
  push(2);
  expect_pop("play 1", 1);
  push(3);
  expect_pop("conceal 2, a 60 ms packet", -1);
  push(5);  // 4 is lost
  expect_pop("play 3", 3);
  // Packet 4 is missing, and its only FEC source, 5, is malformed, so 4 is concealed like a loss.
  expect_pop("conceal 4: the FEC data of 5 cannot be read either", -1);
  expect_pop("conceal 5, malformed", -1);
  push(6);
  expect_pop("play 6", 6);
  opus_decoder_destroy(raw);
  vorn::log::set_sink(nullptr, old);

  const auto stats = dec->jitter().stats();
  // Packets 2 and 5 are corrupt, and 4 counts as lost.
  EXPECT_EQ(stats.packets_corrupt, 2u);
  EXPECT_EQ(stats.packets_processed, 6u);
  EXPECT_EQ(stats.audio_lost, 1u);
  EXPECT_EQ(dec->dump()["jitter_buffer"]["packets_corrupt"], 2);
  std::vector<std::string> warnings;
  for (const auto& [level, line] : sink->take())
    if (level == vorn::log::Level::Warn) warnings.push_back(line);
  // Only the first refusal, packet 2's BUFFER_TOO_SMALL, is logged as a warning. Packet 5 is only
  // counted.
  EXPECT_EQ(warnings, std::vector<std::string>{"concealed a packet that cannot be decoded (opus_decode_float: " +
                                               std::string(opus_strerror(OPUS_BUFFER_TOO_SMALL)) +
                                               "); later ones are only counted"});
}

}  // namespace
