/*
 * Keeps received packets in a ring of frame slots counted from the playout point and turns each
 * pop into one play, loss or silence decision. push resyncs the playout point after a pause and
 * places each entry by its media time. It rewinds for late entries still within look-back and
 * jumps forward for far-early ones. pop advances one frame and catches up when the buffer outgrows
 * the target delay. It then plays the front slot or classifies the gap as lost voice or silence,
 * updating counters. An optional logger writes pushes and pops as JSON lines.
 */
#include "media/jitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "media/block.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLog = "vorn::media::jitter";

// Saturating add: a counter at max - 1 plus 5 stays at max rather than wrapping.
void bump(std::uint32_t& counter, std::uint32_t by = 1) {
  counter = by > std::numeric_limits<std::uint32_t>::max() - counter ? std::numeric_limits<std::uint32_t>::max()
                                                                     : counter + by;
}

nlohmann::ordered_json entry_json(const JitterEntry& e) {
  nlohmann::ordered_json j;
  j["ssrc_id"] = e.ssrc_id;
  j["sequence_number"] = e.sequence_number;
  j["time_point"] = e.time_point;
  j["payload"] = e.payload;
  j["is_end_of_spurt"] = e.is_end_of_spurt;
  // The round-trip hint splits into whole seconds and leftover nanoseconds; absent optional fields
  // become null.
  if (e.full_rtt_hint) {
    auto ns = e.full_rtt_hint->count();
    nlohmann::ordered_json rtt;
    rtt["secs"] = ns / 1'000'000'000;
    rtt["nanos"] = ns % 1'000'000'000;
    j["full_rtt_hint"] = std::move(rtt);
  } else {
    j["full_rtt_hint"] = nullptr;
  }
  if (e.qos)
    j["qos"] = *e.qos;
  else
    j["qos"] = nullptr;
  return j;
}

}  // namespace

nlohmann::ordered_json JitterStats::to_json() const {
  nlohmann::ordered_json j;
  j["packets_seen"] = packets_seen;
  j["packets_invalid"] = packets_invalid;
  j["packets_too_late"] = packets_too_late;
  j["packets_too_early"] = packets_too_early;
  j["packets_repeated"] = packets_repeated;
  j["packets_dropped"] = packets_dropped;
  j["packets_processed"] = packets_processed;
  j["packets_lost"] = packets_lost;
  j["rewinds"] = rewinds;
  j["audio_voice"] = audio_voice;
  j["audio_voice_accelerated"] = audio_voice_accelerated;
  j["audio_silence"] = audio_silence;
  j["audio_silence_accelerated"] = audio_silence_accelerated;
  j["audio_lost"] = audio_lost;
  j["audio_lost_fec"] = audio_lost_fec;
  j["packets_corrupt"] = packets_corrupt;
  return j;
}

// ---- logger ----

JitterLogger::~JitterLogger() {
  if (file_) std::fclose(file_);
}

// A filesystem error counts as not a directory and gives null rather than throwing.
std::unique_ptr<JitterLogger> JitterLogger::in_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return nullptr;
  return std::make_unique<JitterLogger>(dir);
}

void JitterLogger::on_push(const JitterEntry& entry) {
  if (failed_) return;
  last_ssrc_ = entry.ssrc_id;
  pushes_.push_back(entry_json(entry));
}

void JitterLogger::on_pop(std::uint32_t playout_point) {
  if (failed_) return;
  // The file is opened lazily, so its name uses the SSRC of the latest push before the first pop,
  // or 0 if there was none.
  if (!file_) {
    auto secs = static_cast<std::uint64_t>(wall_clock_seconds());
    path_ = dir_ / fmt::format("jitter_{}_{}.json", last_ssrc_, secs);
    file_ = std::fopen(path_.c_str(), "w");
    // Failure is permanent: buffered pushes are discarded and every later call returns at once.
    if (!file_) {
      VORN_WARN(kLog, "cannot open jitter log '{}'; {}", path_.string(), std::generic_category().message(errno));
      failed_ = true;
      pushes_ = nlohmann::ordered_json::array();
      return;
    }
  }
  nlohmann::ordered_json line;
  line["time"] = playout_point;
  line["timestamp"] = wall_clock_seconds();
  line["pushes"] = std::move(pushes_);
  pushes_ = nlohmann::ordered_json::array();
  std::string text = line.dump();
  text.push_back('\n');
  // Each line is flushed, so the file is complete up to the last pop; a short write or flush
  // failure stops logging.
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    VORN_WARN(kLog, "cannot write jitter log '{}'", path_.string());
    failed_ = true;
  }
}

// ---- slot ring ----

namespace detail {

// Requires a non-empty ring. Capacity is a power of two, so masking wraps the index.
std::optional<JitterEntry> SlotRing::pop_front() {
  std::optional<JitterEntry> out = std::move(slots_[head_]);
  slots_[head_].reset();
  head_ = (head_ + 1) & mask_;
  --size_;
  return out;
}

// Unsigned underflow of head_ is harmless because masking by the power-of-two capacity wraps it.
// The new front slots were outside the live range, hence empty.
void SlotRing::push_front_empty(std::size_t count) {
  reserve(size_ + count);
  head_ = (head_ - count) & mask_;
  size_ += count;
}

void SlotRing::grow_to(std::size_t n) {
  if (n <= size_) return;
  reserve(n);
  size_ = n;
}

// Capacity starts at 16 and doubles until it fits: 16 live slots needing 40 go to 32, then 64.
// Entries are copied in order with head reset to 0.
void SlotRing::reserve(std::size_t n) {
  if (n <= slots_.size()) return;
  std::size_t cap = std::max<std::size_t>(16, slots_.size());
  while (cap < n) cap *= 2;
  std::vector<std::optional<JitterEntry>> next(cap);
  for (std::size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
  slots_ = std::move(next);
  mask_ = cap - 1;
  head_ = 0;
}

}  // namespace detail

// ---- buffer ----

std::int32_t JitterBuffer::target_for(std::chrono::nanoseconds rtt) {
  // Delay in ticks is ceil(secs * 1800 * 0.1) plus two frames, saturated at int32 max, then
  // truncated to whole frames. For the default 100 ms, ceil gives 18, plus 3600 is 3618 ticks, or
  // 2 frames. Negative round trips count as zero.
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  double secs = std::chrono::duration<double>(rtt).count();
  double delay = std::ceil(std::max(0.0, secs * 1800.0 * 0.1));
  std::int64_t ticks = delay >= kMax ? std::int64_t(kMax) : std::int64_t(delay);
  ticks = std::min<std::int64_t>(ticks + 2 * kFrameTicks, std::int64_t(kMax));
  return static_cast<std::int32_t>(ticks / kFrameTicks);
}

void JitterBuffer::file(std::size_t index, JitterEntry&& entry) {
  slots_.grow_to(index + 1);
  slots_[index] = std::move(entry);
}

void JitterBuffer::push(JitterEntry entry) {
  bump(stats_.packets_seen);
  if (entry.full_rtt_hint) target_ = target_for(*entry.full_rtt_hint);
  if (logger_) logger_->on_push(entry);

  const std::int64_t n = static_cast<std::int64_t>(slots_.size());
  // An empty buffer after at least kSilenceTicks of silence (also at start, where silence_run_
  // begins there) resyncs. The playout point is set target frames before the entry, e.g. target 2
  // and time 100000 give playout 96400.
  if (n == 0 && silence_run_ >= kSilenceTicks) {
    playout_ = entry.time_point - static_cast<std::uint32_t>(target_) * kFrameTicks;
    played_since_resync_ = false;
  }

  // Taking the difference as signed 32-bit lets timestamps wrapping past 2^32 still compare. Only
  // whole-frame offsets are accepted.
  const auto diff = static_cast<std::int32_t>(entry.time_point - playout_);
  if (diff % static_cast<std::int32_t>(kFrameTicks) != 0) {
    bump(stats_.packets_invalid);
    return;
  }
  // pop advances the playout point before taking the front, so slot 0 holds playout plus one
  // frame; hence index k - 1.
  const std::int64_t k = diff / static_cast<std::int32_t>(kFrameTicks);
  std::int64_t index = k - 1;

  if (k <= 0) {
    // Its time has come or passed: rewind unless too far back or already played over.
    const bool played_over =
        played_since_resync_ && static_cast<std::int32_t>(last_played_ - entry.time_point) >= 0;
    // The entry is refused when the window would exceed kLookBackFrames slots, or when a frame at
    // or after its time point has played since the last resync. Otherwise 1 - k empty slots are
    // prepended and playout moves back to match. For k = -1 that is two slots and 3600 ticks, with
    // the entry at index 0.
    if (n - k + 1 > kLookBackFrames || played_over) {
      bump(stats_.packets_too_late);
      return;
    }
    const auto extra = static_cast<std::size_t>(1 - k);
    slots_.push_front_empty(extra);
    playout_ -= static_cast<std::uint32_t>(extra) * kFrameTicks;
    bump(stats_.rewinds);
    index = 0;
  } else if (k > kJumpFrames) {
    // Far ahead: jump forward so the entry lands in the last slot of the window.
    const std::int64_t j = k - kJumpFrames;
    // Up to j front slots are dropped, each counted filled or not. Leading empty slots are then
    // skipped too, so the front is filled or the buffer empty. For an empty buffer and k = 150: j
    // = 50, playout moves 50 frames, and index becomes 149 - 50 = 99.
    const std::int64_t removed = std::min(n, j);
    for (std::int64_t r = 0; r < removed; ++r) slots_.pop_front();
    bump(stats_.packets_dropped, static_cast<std::uint32_t>(removed));
    std::int64_t i = 0;
    while (!slots_.empty() && !slots_[0]) {
      slots_.pop_front();
      ++i;
    }
    playout_ += static_cast<std::uint32_t>(j + i) * kFrameTicks;
    bump(stats_.packets_too_early);
    index -= j + i;
  }

  const auto slot = static_cast<std::size_t>(index);
  // An occupied slot means a duplicate; the first copy is kept.
  if (slot < slots_.size() && slots_[slot]) {
    bump(stats_.packets_repeated);
    return;
  }
  file(slot, std::move(entry));
}

void JitterBuffer::count_corrupt() { bump(stats_.packets_corrupt); }

JitterResult JitterBuffer::pop() {
  JitterResult result;
  const std::int64_t n = static_cast<std::int64_t>(slots_.size());
  const std::int64_t t = target_;

  // Catch-up starts when the buffer is over three frames above target: an empty front slot is
  // skipped outright. A voice frame is dropped only when over five above, and at most once per
  // kDropSpacingTicks of playout. With target 2, 6 slots can skip an empty front, and 8 can drop
  // voice.
  if (n > t + 3) {
    if (!slots_[0]) {
      slots_.pop_front();
      playout_ += kFrameTicks;
      bump(stats_.audio_silence_accelerated);
    } else if (n > t + 5 && (!last_drop_ || playout_ - *last_drop_ >= kDropSpacingTicks)) {
      slots_.pop_front();
      playout_ += kFrameTicks;
      last_drop_ = playout_;
      bump(stats_.audio_voice_accelerated);
      result.accelerated = true;
    }
  }

  playout_ += kFrameTicks;
  if (logger_) logger_->on_pop(playout_);

  std::optional<JitterEntry> front;
  if (!slots_.empty()) front = slots_.pop_front();

  if (front) {
    played_since_resync_ = true;
    last_played_ = front->time_point;
    silence_run_ = 0;
    in_voice_ = !front->is_end_of_spurt;
    bump(stats_.packets_processed);
    bump(stats_.audio_voice);
    // A gap in sequence numbers counts as loss: previous 10 and now 13 adds 2. Reordered or
    // repeated numbers (d <= 1) add nothing.
    if (last_sequence_) {
      // Signed 32-bit difference; one that overflows adds nothing.
      const std::int64_t d = std::int64_t(static_cast<std::int32_t>(front->sequence_number)) -
                             std::int64_t(static_cast<std::int32_t>(*last_sequence_));
      if (d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max() && d > 1)
        bump(stats_.packets_lost, static_cast<std::uint32_t>(d - 1));
    }
    last_sequence_ = front->sequence_number;
    played_ = std::move(front);
    result.kind = JitterResult::Kind::Packet;
    result.has_payload = true;
    result.payload = played_->payload;
    return result;
  }

  silence_run_ = silence_run_ > std::numeric_limits<std::uint32_t>::max() - kFrameTicks
                     ? std::numeric_limits<std::uint32_t>::max()
                     : silence_run_ + kFrameTicks;
  // After voice the run restarts at 0, so ten empty frames reach only kSilenceTicks; from the
  // eleventh the result is silence and in_voice_ clears.
  if (silence_run_ > kSilenceTicks) {
    in_voice_ = false;
    bump(stats_.audio_silence);
    result.kind = JitterResult::Kind::Silence;
    return result;
  }
  // A gap inside a talk spurt is a lost frame. The next slot's payload is offered for FEC when it
  // is already buffered.
  if (in_voice_) {
    bump(stats_.audio_lost);
    result.kind = JitterResult::Kind::Lost;
    if (!slots_.empty() && slots_[0]) {
      result.has_payload = true;
      result.payload = slots_[0]->payload;
      bump(stats_.audio_lost_fec);
    }
    return result;
  }
  bump(stats_.audio_silence);
  result.kind = JitterResult::Kind::Silence;
  return result;
}

}  // namespace vorn::media
