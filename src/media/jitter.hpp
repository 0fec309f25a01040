// Jitter buffer: orders received audio packets on the sender's 90 kHz media
// clock and decides, once per 20 ms pop, whether to play a packet, conceal a
// lost frame or produce silence. Sans-IO: the caller's pop is the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::media {

// One received packet.
struct JitterEntry {
  std::uint32_t ssrc_id = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t time_point = 0;
  std::vector<std::uint8_t> payload;  // one Opus packet
  bool is_end_of_spurt = false;
  std::optional<std::chrono::nanoseconds> full_rtt_hint;
  std::optional<std::vector<double>> qos;  // diagnostics only
};

// One frame decision.
struct JitterResult {
  enum class Kind : std::uint8_t { Packet, Silence, Lost };

  Kind kind = Kind::Silence;
  // A queued voice frame was dropped in this pop to catch up.
  bool accelerated = false;
  // Packet: always. Lost: when the frame after the lost one is buffered (for FEC).
  bool has_payload = false;
  // Packet: the packet to play. Lost: the next packet. Valid until the next push or pop.
  std::span<const std::uint8_t> payload;
};

// Counters, in dump order.
struct JitterStats {
  std::uint32_t packets_seen = 0;
  std::uint32_t packets_invalid = 0;
  std::uint32_t packets_too_late = 0;
  std::uint32_t packets_too_early = 0;
  std::uint32_t packets_repeated = 0;
  std::uint32_t packets_dropped = 0;
  std::uint32_t packets_processed = 0;
  std::uint32_t packets_lost = 0;
  std::uint32_t rewinds = 0;
  std::uint32_t audio_voice = 0;
  std::uint32_t audio_voice_accelerated = 0;
  std::uint32_t audio_silence = 0;
  std::uint32_t audio_silence_accelerated = 0;
  std::uint32_t audio_lost = 0;
  std::uint32_t audio_lost_fec = 0;
  // Played packets the codec refused; each was concealed as a lost frame.
  std::uint32_t packets_corrupt = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const JitterStats&) const = default;
};

// Diagnostic log: one JSON line per pop with the entries pushed since the
// previous pop, in "jitter_{ssrc}_{unix seconds}.json" inside a directory.
// Failures to open or write are logged and otherwise ignored.
class JitterLogger {
 public:
  explicit JitterLogger(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~JitterLogger();
  JitterLogger(const JitterLogger&) = delete;
  JitterLogger& operator=(const JitterLogger&) = delete;

  // A logger for the directory, or null when it is not one.
  static std::unique_ptr<JitterLogger> in_directory(const std::filesystem::path& dir);

  void on_push(const JitterEntry& entry);
  void on_pop(std::uint32_t playout_point);

  // The log file's path, empty before the first pop.
  const std::filesystem::path& file_path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  std::uint32_t last_ssrc_ = 0;
  nlohmann::ordered_json pushes_ = nlohmann::ordered_json::array();
};

namespace detail {

// Growable ring of optional entries. Slots outside the live range are always empty.
class SlotRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::optional<JitterEntry>& operator[](std::size_t i) { return slots_[(head_ + i) & mask_]; }
  const std::optional<JitterEntry>& operator[](std::size_t i) const { return slots_[(head_ + i) & mask_]; }

  // Removes the front slot and returns what it held.
  std::optional<JitterEntry> pop_front();
  void push_front_empty(std::size_t count);
  // Extends the back with empty slots up to `n`; never shrinks.
  void grow_to(std::size_t n);

 private:
  void reserve(std::size_t n);

  std::vector<std::optional<JitterEntry>> slots_;
  std::size_t mask_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

class JitterBuffer {
 public:
  static constexpr std::uint32_t kFrameTicks = 1800;
  static constexpr std::int64_t kLookBackFrames = 100;
  static constexpr std::int64_t kJumpFrames = 100;
  static constexpr std::uint32_t kSilenceTicks = 18000;
  static constexpr std::uint32_t kDropSpacingTicks = 9000;
  static constexpr std::chrono::nanoseconds kDefaultRtt = std::chrono::milliseconds(100);

  JitterBuffer() = default;
  explicit JitterBuffer(std::unique_ptr<JitterLogger> logger) : logger_(std::move(logger)) {}
  JitterBuffer(JitterBuffer&&) noexcept = default;
  JitterBuffer& operator=(JitterBuffer&&) noexcept = default;

  void push(JitterEntry entry);
  JitterResult pop();

  // Target delay in frames for a round-trip hint.
  static std::int32_t target_for(std::chrono::nanoseconds rtt);

  // The packet of the latest Packet result could not be decoded.
  void count_corrupt();

  const JitterStats& stats() const { return stats_; }
  std::uint32_t playout_point() const { return playout_; }
  std::optional<std::uint32_t> last_sequence_number() const { return last_sequence_; }
  bool in_voice() const { return in_voice_; }
  std::size_t slot_count() const { return slots_.size(); }
  std::int32_t target() const { return target_; }
  const JitterLogger* logger() const { return logger_.get(); }

 private:
  void file(std::size_t index, JitterEntry&& entry);

  detail::SlotRing slots_;
  std::uint32_t playout_ = 0;
  std::int32_t target_ = target_for(kDefaultRtt);
  bool played_since_resync_ = false;
  std::uint32_t last_played_ = 0;
  std::optional<std::uint32_t> last_sequence_;
  std::optional<std::uint32_t> last_drop_;
  std::uint32_t silence_run_ = kSilenceTicks;
  bool in_voice_ = false;
  JitterStats stats_;
  std::optional<JitterEntry> played_;  // backs the payload of the last Packet result
  std::unique_ptr<JitterLogger> logger_;
};

}  // namespace vorn::media
