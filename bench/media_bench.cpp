// Media hot paths beside raw libopus / libsamplerate on the same data.
// Each pair is BM_<name>/ours and BM_<name>/raw; "allocs_per_block" counts
// C++ heap allocations per 20 ms block on our side.

#include <benchmark/benchmark.h>

#include <opus/opus.h>
#include <samplerate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/decoder.hpp"
#include "media/encoder.hpp"
#include "media/opus.hpp"
#include "media/resampler.hpp"

namespace {
// Raised by the replaced operator new below. Relaxed ordering is enough because only totals read
// before and after a loop are compared.
std::atomic<std::uint64_t> g_allocs{0};
}

// Counting replacements of the global allocation functions. Kept out of line
// so the compiler does not pair an inlined new with free().
#define VORN_BENCH_NOINLINE __attribute__((noinline))
// Replaces the global throwing new for the whole program, so every allocation through operator new
// is counted. malloc may return null for size 0, so at least 1 byte is requested, and a null
// result otherwise throws as the standard form requires.
VORN_BENCH_NOINLINE void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the counting form, so an array allocation counts once, not twice.
VORN_BENCH_NOINLINE void* operator new[](std::size_t n) { return operator new(n); }
// The deletes only free memory: the counter tracks allocations made, not live blocks. The sized
// forms also go to free, since every block came from malloc.
VORN_BENCH_NOINLINE void operator delete(void* p) noexcept { std::free(p); }
VORN_BENCH_NOINLINE void operator delete[](void* p) noexcept { std::free(p); }
VORN_BENCH_NOINLINE void operator delete(void* p, std::size_t) noexcept { std::free(p); }
VORN_BENCH_NOINLINE void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vorn::media;

// Blocks are indexed modulo this count, so block 50 reuses block 0.
constexpr int kBlocks = 50;  // one second of distinct audio, cycled

// Voiced harmonics with a slow envelope, interleaved at `rate` with `channels`.
std::vector<float> voice(std::uint32_t rate, int channels, std::size_t frames) {
  // Holds frames * channels interleaved samples, with frame i of channel c at index i * channels +
  // c.
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    // The envelope swings between 0.2 and 1.0 three times a second.
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    double v = 0;
    // Six harmonics of 170 Hz at amplitude 1/h sum to at most about 2.45. After the 0.15 factor
    // and the envelope, every sample stays under about 0.37 in magnitude, and channel 1 is 0.9 of
    // channel 0.
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 170 * h * t) / h;
    for (int c = 0; c < channels; ++c) out[i * channels + c] = float(0.15 * env * v * (c ? 0.9 : 1.0));
  }
  return out;
}

const std::vector<float>& blocks48() {
  // Built on the first call: kBlocks blocks of kFrameSamples frames at 48 kHz stereo, with block b
  // starting at b * kBlockSamples.
  static const std::vector<float> s = voice(48000, 2, std::size_t(kBlocks) * kFrameSamples);
  return s;
}

// raw_encoder below sets the same 15 and 32000 through its controls.
const AudioEncoderConfig kConfig{15, 32000, true};

OpusEncoder* raw_encoder() {
  int rc = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &rc);
  // If the library rejects 2 as the in-band FEC setting, this falls back to 1.
  if (opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(2)) != OPUS_OK) opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  // With VBR off the encoder runs at a constant bitrate, so the constraint setting that follows
  // has no effect on packet sizes.
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return enc;
}

const std::vector<std::vector<std::uint8_t>>& packets() {
  // Encoded once with the raw encoder, one packet per block, so both decode variants read
  // identical bytes. Each packet is cut to the length opus_encode_float returned.
  static const auto p = [] {
    std::vector<std::vector<std::uint8_t>> out;
    OpusEncoder* enc = raw_encoder();
    std::uint8_t buf[kMaxPacketBytes];
    for (int b = 0; b < kBlocks; ++b) {
      int n = opus_encode_float(enc, blocks48().data() + b * kBlockSamples, kFrameSamples, buf, sizeof buf);
      out.emplace_back(buf, buf + n);
    }
    opus_encoder_destroy(enc);
    return out;
  }();
  return p;
}

void report_allocs(benchmark::State& state, std::uint64_t before, double blocks) {
  // Allocations since `before`, divided by the number of blocks. Callers read `before` after their
  // setup, so construction is excluded.
  state.counters["allocs_per_block"] = double(g_allocs.load() - before) / blocks;
}

// ---- Opus encode: one 20 ms block per iteration ----

void BM_OpusEncode_ours(benchmark::State& state) {
  auto enc = AudioEncoder::create(kConfig);
  int b = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // A fresh Block each iteration, as a producer would hand one over; whatever it allocates lands
    // in the count.
    Block block;
    std::copy_n(blocks48().data() + b * kBlockSamples, kBlockSamples, block.samples().data());
    auto content = enc->encode(block);
    benchmark::DoNotOptimize(content);
    b = (b + 1) % kBlocks;
  }
  report_allocs(state, before, double(state.iterations()));
}

// The block arrives as on our side: copied into a 48 kHz stereo buffer, then encoded.
void BM_OpusEncode_raw(benchmark::State& state) {
  OpusEncoder* enc = raw_encoder();
  // One buffer reused across iterations; only the copy into it mirrors the ours side.
  std::vector<float> block(kBlockSamples);
  std::uint8_t buf[kMaxPacketBytes];
  int b = 0;
  for (auto _ : state) {
    std::copy_n(blocks48().data() + b * kBlockSamples, kBlockSamples, block.data());
    int n = opus_encode_float(enc, block.data(), kFrameSamples, buf, sizeof buf);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    b = (b + 1) % kBlocks;
  }
  opus_encoder_destroy(enc);
}

// ---- Opus decode: push one packet and pop one block per iteration ----

void BM_OpusDecode_ours(benchmark::State& state) {
  // Built with a default JitterBuffer; the decoder is set up before `before` is read, so its
  // construction is not counted.
  auto dec = AudioDecoder::create(JitterBuffer());
  const auto& p = packets();
  std::uint32_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    JitterEntry e;
    // Sequence numbers and time points rise by one block per push, so each packet arrives as the
    // next in order. The payloads cycle through the 50 packets while the numbers keep growing.
    e.sequence_number = i;
    e.time_point = i * kTicksPerBlock;
    // assign copies the packet into the entry, as a payload taken off the network would be.
    e.payload.assign(p[i % kBlocks].begin(), p[i % kBlocks].end());
    e.full_rtt_hint = std::chrono::milliseconds(100);
    dec->push(std::move(e));
    auto block = dec->pop();
    benchmark::DoNotOptimize(block);
    ++i;
  }
  report_allocs(state, before, double(state.iterations()));
}

void BM_OpusDecode_raw(benchmark::State& state) {
  int rc = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &rc);
  const auto& p = packets();
  std::vector<float> pcm(kBlockSamples);
  std::uint32_t i = 0;
  for (auto _ : state) {
    const auto& pk = p[i % kBlocks];
    // Decodes kFrameSamples frames into a reused buffer; the final 0 asks for no FEC decoding.
    int n = opus_decode_float(dec, pk.data(), int(pk.size()), pcm.data(), kFrameSamples, 0);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    ++i;
  }
  opus_decoder_destroy(dec);
}

// One raw conversion step at `ratio` from `in` to `out` of `ch` channels,
// sizes in samples; returns the samples used and made. At 48 kHz (ratio 1)
// ours runs no converter, so the baseline is a copy.
std::pair<std::size_t, std::size_t> raw_convert(SRC_STATE* src, double ratio, int ch, const float* in,
                                                std::size_t in_len, float* out, std::size_t out_len) {
  SRC_DATA d{};
  d.data_in = in;
  // Lengths arrive in samples but the library counts frames, so they are divided by ch here and
  // multiplied back on return: 882 stereo samples are 441 frames.
  d.input_frames = long(in_len / ch);
  d.data_out = out;
  d.output_frames = long(out_len / ch);
  d.src_ratio = ratio;
  if (ratio == 1.0) {
    // The copy moves as many frames as both sides allow and reports them through the same two
    // fields src_process fills.
    d.input_frames_used = d.output_frames_gen = std::min(d.input_frames, d.output_frames);
    std::copy_n(in, d.input_frames_used * ch, out);
  } else {
    src_process(src, &d);
  }
  return {std::size_t(d.input_frames_used) * ch, std::size_t(d.output_frames_gen) * ch};
}

// ---- Ingress: host capture of 10 ms per iteration into 48 kHz stereo blocks ----

void BM_IngressResample_ours(benchmark::State& state) {
  const auto rate = std::uint32_t(state.range(0));
  const bool stereo = state.range(1) != 0;
  const int ch = stereo ? 2 : 1;
  // Ten milliseconds at the host rate, in samples: 44100 stereo gives 441 frames, or 882 samples,
  // and 16000 mono gives 160.
  const std::size_t chunk = rate / 100 * ch;
  // One second of audio, rate frames long. Every registered rate is a multiple of 100, so the
  // chunks tile it exactly and pos wraps to 0 after 100 iterations.
  const auto input = voice(rate, ch, rate);  // one second
  auto r = IngressResampler::create(rate, stereo);
  std::size_t pos = 0, blocks = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // The callback runs once for each finished 48 kHz block, which can be zero or more times per
    // push.
    r->push(std::span<const float>(input).subspan(pos, chunk), [&](Block&& b) {
      benchmark::DoNotOptimize(b.samples().data());
      ++blocks;
    });
    pos = (pos + chunk) % input.size();
  }
  // Divides by blocks produced, not iterations; the fallback to 1 avoids dividing by zero when no
  // block finished.
  report_allocs(state, before, double(blocks ? blocks : 1));
}

void BM_IngressResample_raw(benchmark::State& state) {
  const auto rate = std::uint32_t(state.range(0));
  const int ch = state.range(1) != 0 ? 2 : 1;
  const std::size_t chunk = rate / 100 * ch;
  const auto input = voice(rate, ch, rate);
  int rc = 0;
  SRC_STATE* src = src_new(SRC_SINC_MEDIUM_QUALITY, ch, &rc);
  // One 48 kHz stereo block; mono is converted into its second half and then
  // spread over both channels at -3 dB, as a block needs both.
  std::vector<float> block(kBlockSamples);
  // Mono output goes into the second half of the block, from kFrameSamples to kBlockSamples, and
  // is spread over the whole block once that half is full.
  const std::size_t fill_start = ch == 1 ? kFrameSamples : 0;
  std::size_t fill = fill_start, pos = 0;
  for (auto _ : state) {
    std::size_t in_pos = 0;
    // Loops until the chunk is used up. A full block can stop a conversion midway, and the
    // remaining input goes into the next block.
    while (in_pos < chunk) {
      const auto [used, made] = raw_convert(src, 48000.0 / rate, ch, input.data() + pos + in_pos, chunk - in_pos,
                                            block.data() + fill, block.size() - fill);
      in_pos += used;
      fill += made;
      if (fill == block.size()) {
        if (ch == 1) {
          float* s = block.data();
          // The ascending order allows doing this in place. The writes for frame i land at 2i and
          // 2i+1, never above the source index kFrameSamples + i, so sources not yet read stay
          // intact.
          for (int i = 0; i < kFrameSamples; ++i) s[2 * i] = s[2 * i + 1] = s[kFrameSamples + i] * 0.70710677f;
        }
        benchmark::DoNotOptimize(block.data());
        // Filling restarts at the same offset, while the converter keeps its own history across
        // blocks.
        fill = fill_start;
      }
    }
    pos = (pos + chunk) % input.size();
  }
  src_delete(src);
}

// ---- Egress: 10 ms of host playback per iteration from 48 kHz stereo blocks ----

struct NoError {
  // The source never fails, so the error message is empty.
  std::string message() const { return {}; }
};

// What the decoder hands the egress side: a fresh block per 20 ms. Both
// variants get their input this way, so the difference is the conversion.
Block next_block(int& b) {
  // Copies one block per call and advances b with wraparound. On the ours side its allocations are
  // counted per block pulled.
  Block block;
  std::copy_n(blocks48().data() + b * kBlockSamples, kBlockSamples, block.samples().data());
  b = (b + 1) % kBlocks;
  return block;
}

void BM_EgressResample_ours(benchmark::State& state) {
  const auto rate = std::uint32_t(state.range(0));
  const bool stereo = state.range(1) != 0;
  // Ten milliseconds of host playback per call: 441 stereo frames, or 882 samples, at 44100.
  std::vector<float> out(rate / 100 * (stereo ? 2 : 1));
  auto r = EgressResampler::create(rate, stereo);
  int b = 0;
  std::size_t blocks = 0;
  // Counts pulls, so allocations are divided per block taken from the source, not per 10 ms call.
  auto source = [&]() -> vorn::Result<std::optional<Block>, NoError> {
    ++blocks;
    return std::optional<Block>(next_block(b));
  };
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto res = r->process(out, source);
    benchmark::DoNotOptimize(res);
  }
  report_allocs(state, before, double(blocks ? blocks : 1));
}

void BM_EgressResample_raw(benchmark::State& state) {
  const auto rate = std::uint32_t(state.range(0));
  const int ch = state.range(1) != 0 ? 2 : 1;
  std::vector<float> out(rate / 100 * ch);
  // A 48 kHz block read as ch channels; for mono only its first kFrameSamples samples, after the
  // downmix below.
  const std::size_t block_len = std::size_t(kFrameSamples) * ch;
  int rc = 0;
  SRC_STATE* src = src_new(SRC_SINC_MEDIUM_QUALITY, ch, &rc);
  int b = 0;
  // Kept across iterations because a 10 ms output can end midway through a block; start marks
  // where the next call resumes.
  std::optional<Block> block;
  std::size_t start = 0;
  for (auto _ : state) {
    std::size_t pos = 0;
    while (pos < out.size()) {
      if (!block) {
        block = next_block(b);
        start = 0;
        float* s = block->samples().data();
        if (ch == 1)
          for (int i = 0; i < kFrameSamples; ++i) s[i] = (s[2 * i] * 1.4142135f + s[2 * i + 1] * 1.4142135f) * 0.5f;
      }
      const auto [used, made] = raw_convert(src, double(rate) / 48000.0, ch, block->samples().data() + start,
                                            block_len - start, out.data() + pos, out.size() - pos);
      start += used;
      pos += made;
      // A used-up block is dropped so the next pass pulls a fresh one, as ours pulls from its
      // source. At 44100, one block yields about 882 frames, so roughly every second iteration
      // pulls a new block.
      if (start == block_len) block.reset();
    }
    benchmark::DoNotOptimize(out.data());
  }
  src_delete(src);
}

// ---- Encoder: push one 20 ms block of 48 kHz stereo and pop its datagram ----

void BM_EncoderPushPop_ours(benchmark::State& state) {
  EncoderConfig config;
  config.stereo = true;
  // Configured for stereo to match the 48 kHz stereo blocks pushed below. out is sized for the
  // largest datagram the Encoder can produce.
  auto enc = Encoder::create(0, config);
  std::array<std::uint8_t, Encoder::kMaxDatagramBytes> out{};
  int b = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // One push of 20 ms and one pop per iteration.
    enc->push(std::span<const float>(blocks48().data() + b * kBlockSamples, kBlockSamples));
    auto n = enc->pop(out);
    benchmark::DoNotOptimize(n);
    b = (b + 1) % kBlocks;
  }
  report_allocs(state, before, double(state.iterations()));
}

// The baseline is the bare Opus encode of one block, with no datagram framing.
void BM_EncoderPushPop_raw(benchmark::State& state) { BM_OpusEncode_raw(state); }

// ---- Decoder: push one datagram and pop 20 ms of 48 kHz stereo ----

// Our datagrams for the benchmark packets; sequence number and time point are
// patched per push (5-byte fields at fixed offsets for peer 0 on channel 0).
const std::vector<std::vector<std::uint8_t>>& datagrams() {
  // Built once: each benchmark packet is wrapped in a serialized audio datagram after a leading
  // 0x00 byte.
  static const auto d = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : packets()) {
      vorn::AudioContent c;
      c.payload = p;
      std::vector<std::uint8_t> bytes{0x00};
      vorn::ByteWriter w(bytes);
      (void)vorn::Datagram{vorn::Datagram::Audio{vorn::MediaHeader{0, {vorn::ChannelPosition{}}}, c}}.serialize(w);
      out.push_back(std::move(bytes));
    }
    return out;
  }();
  return d;
}

// Big-endian: 0x01020304 is written as the bytes 01 02 03 04.
void put_be32(std::uint8_t* at, std::uint32_t v) {
  at[0] = std::uint8_t(v >> 24);
  at[1] = std::uint8_t(v >> 16);
  at[2] = std::uint8_t(v >> 8);
  at[3] = std::uint8_t(v);
}

void BM_DecoderPushPop_ours(benchmark::State& state) {
  auto dec = Decoder::create(48000, true, JitterBuffer());
  // A copy of the cached datagrams, so the in-place patches below never touch the shared static.
  auto grams = datagrams();
  std::vector<float> out(kBlockSamples);
  std::uint32_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto& d = grams[i % kBlocks];
    // Patched before each push so every datagram carries the next sequence number and a time point
    // one block later, as in BM_OpusDecode_ours.
    put_be32(d.data() + 8, i);
    put_be32(d.data() + 14, i * kTicksPerBlock);
    auto pushed = dec->push(d);
    auto popped = dec->pop(out);
    benchmark::DoNotOptimize(pushed);
    benchmark::DoNotOptimize(popped);
    ++i;
  }
  report_allocs(state, before, double(state.iterations()));
}

// The baseline is the bare Opus decode of one packet, with no datagram parsing or jitter
// buffering.
void BM_DecoderPushPop_raw(benchmark::State& state) { BM_OpusDecode_raw(state); }

void rates(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rate", "stereo"});
  // Three cases: 44100 stereo, 16000 mono, and 48000 stereo, where the raw side only copies.
  b->Args({44100, 1})->Args({16000, 0})->Args({48000, 1});
}

}  // namespace

// Each ours registration is followed by its raw baseline under the same name stem, so each pair
// appears together in the output.
BENCHMARK(BM_OpusEncode_ours)->Name("BM_OpusEncode/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusEncode_raw)->Name("BM_OpusEncode/raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusDecode_ours)->Name("BM_OpusDecode/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusDecode_raw)->Name("BM_OpusDecode/raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderPushPop_ours)->Name("BM_EncoderPushPop/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderPushPop_raw)->Name("BM_EncoderPushPop/raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderPushPop_ours)->Name("BM_DecoderPushPop/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderPushPop_raw)->Name("BM_DecoderPushPop/raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IngressResample_ours)->Name("BM_IngressResample/ours")->Apply(rates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IngressResample_raw)->Name("BM_IngressResample/raw")->Apply(rates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EgressResample_ours)->Name("BM_EgressResample/ours")->Apply(rates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EgressResample_raw)->Name("BM_EgressResample/raw")->Apply(rates)->Unit(benchmark::kMicrosecond);

// Supplies main, which parses the benchmark flags and runs every registration above.
BENCHMARK_MAIN();
