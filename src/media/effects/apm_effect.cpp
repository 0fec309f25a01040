/*
 * Wraps an apm::Module as a pipeline effect. create builds the playback resampler before the
 * module, so a refused playback format fails before any module exists. Capture blocks pass through
 * process in kChunkSamples slices. feed_playback sets the stream delay, resamples host playback
 * and hands each completed block to the module's reverse stream in the same slices, counting them.
 * Module errors on either stream are logged rather than returned, so audio keeps flowing.
 */
#include "media/effects/apm_effect.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/log.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLog = "vorn::media::apm";

}  // namespace

std::string ApmCreateError::message() const {
  return std::visit([](const auto& e) { return std::string(e.message()); }, error);
}

Result<ApmEffect, ApmCreateError> ApmEffect::create(std::uint32_t playback_sample_rate, bool playback_stereo,
                                                    const apm::BasicConfig& config) {
  auto playback = IngressResampler::create(playback_sample_rate, playback_stereo);
  if (!playback.ok()) return err(ApmCreateError{std::move(playback).error()});
  auto module = apm::Module::create(config);
  if (!module.ok()) return err(ApmCreateError{std::move(module).error()});
  VORN_DEBUG(kLog, "apm created with {}; playback sample_rate={} stereo={}; config {}", apm::Module::backend_name(),
             playback_sample_rate, playback_stereo, apm::to_json(config).dump());
  return ApmEffect(std::move(*module), std::move(*playback));
}

void ApmEffect::process(std::optional<Block>& block) {
  if (!block) return;
  auto samples = block->samples();
  for (std::size_t at = 0; at < samples.size(); at += apm::kChunkSamples) {
    auto st = module_.process_stream(samples.subspan(at, apm::kChunkSamples));
    if (!st.ok()) VORN_WARN(kLog, "processing capture stream failed; {}", st.error().debug_name());
  }
}

Status<apm::Error> ApmEffect::set_config(const apm::BasicConfig& config) {
  auto st = module_.update_config(config);
  // Only a successful change is logged; the returned status carries any error to the caller.
  if (st.ok()) VORN_DEBUG(kLog, "apm config {}", apm::to_json(config).dump());
  return st;
}

void ApmEffect::feed_playback(std::span<const float> samples, std::uint64_t delay_ms) {
  // Saturate rather than wrap; the module holds anything above its limit anyway.
  const auto ms = static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(delay_ms, std::uint64_t(std::chrono::milliseconds::max().count())));
  module_.set_stream_delay(std::chrono::milliseconds(ms));
  // The callback runs once for each block the resampler completes during this push, which can be
  // zero, one or several times per call.
  playback_.push(samples, [&](Block&& block) {
    auto s = block.samples();
    for (std::size_t at = 0; at < s.size(); at += apm::kChunkSamples) {
      auto st = module_.process_reverse_stream(s.subspan(at, apm::kChunkSamples));
      if (!st.ok()) VORN_WARN(kLog, "processing loopback stream failed; {}", st.error().debug_name());
      // Counted even when the chunk failed, so playback_chunks reports chunks handed over, not
      // chunks accepted.
      ++playback_chunks_;
    }
  });
}

nlohmann::ordered_json ApmEffect::dump() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = "apm";
  j["sample_rate"] = playback_.sample_rate();
  j["stereo"] = playback_.stereo();
  j["config"] = apm::to_json(module_.config());
  j["backend"] = apm::Module::backend_name();
  return j;
}


}  // namespace vorn::media
