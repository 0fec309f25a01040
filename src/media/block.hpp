// One 20 ms unit of audio: 48 kHz stereo, interleaved 32-bit float.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorn::media {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr int kFrameSamples = 960;                       // sample frames per block
inline constexpr int kBlockSamples = kFrameSamples * kChannels;  // interleaved values per block
inline constexpr std::uint32_t kTicksPerBlock = 1800;            // 90 kHz media clock
inline constexpr std::size_t kMaxPacketBytes = 1270;

// Seconds since the UNIX epoch, as the diagnostics timestamps use.
inline double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

class Block {
 public:
  static constexpr std::size_t kMaxQos = 8;

  // Zeroed samples, first diagnostics timestamp taken now.
  Block() : samples_(std::make_unique<float[]>(kBlockSamples)) { add_qos_timestamp(); }

  Block(Block&&) noexcept = default;
  Block& operator=(Block&&) noexcept = default;

  // Samples; empty once released.
  std::span<float> samples() { return {samples_.get(), samples_ ? std::size_t(kBlockSamples) : 0}; }
  std::span<const float> samples() const {
    return {samples_.get(), samples_ ? std::size_t(kBlockSamples) : 0};
  }
  void release_samples() { samples_.reset(); }

  // Encoder side: end of spurt. Decoder side: silent.
  bool flag() const { return flag_; }
  void set_flag(bool flag) { flag_ = flag; }

  // Diagnostic wall-clock timestamps; never transmitted. Extra ones beyond
  // the fixed capacity are dropped.
  void add_qos_timestamp() { add_qos_timestamp(wall_clock_seconds()); }
  void add_qos_timestamp(double t) {
    if (qos_count_ < kMaxQos) qos_[qos_count_++] = t;
  }
  std::span<const double> qos_timestamps() const { return {qos_.data(), qos_count_}; }

 private:
  std::unique_ptr<float[]> samples_;
  std::array<double, kMaxQos> qos_{};
  std::size_t qos_count_ = 0;
  bool flag_ = false;
};

}  // namespace vorn::media
