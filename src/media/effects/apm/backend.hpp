// What each library backend provides to the adapter. Exactly one backend
// source defines these, picked by the library version found at build time.
// Streams are 48 kHz stereo, deinterleaved, 480 frames per channel.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/effects/apm/apm_adapter.hpp"

#ifndef VORN_APM_VERSION
#define VORN_APM_VERSION "unknown"
#endif

namespace vorn::media::apm::backend {

#if defined(VORN_APM_V1)
inline constexpr std::string_view kName = "webrtc-audio-processing-1 " VORN_APM_VERSION;
inline constexpr bool kNativePreAmplifier = true;
#else
inline constexpr std::string_view kName = "webrtc-audio-processing " VORN_APM_VERSION;
inline constexpr bool kNativePreAmplifier = false;
#endif

using Handle = std::unique_ptr<State, StateDeleter>;

// Creates the module for 48 kHz stereo on both streams with `config` applied.
Result<Handle, Error> create(const BasicConfig& config);
// Applies `config` over the library's defaults; returns the library's code.
int apply(State& state, const BasicConfig& config);
// Capture chunk in place, after setting the stream delay; the library's code.
int process(State& state, float* const* channels, int delay_ms);
// Reverse chunk in place; the library's code.
int process_reverse(State& state, float* const* channels);
nlohmann::ordered_json native_settings(const State& state);

}  // namespace vorn::media::apm::backend
