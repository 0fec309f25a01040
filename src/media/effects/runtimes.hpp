// Where the effects find their runtimes (RNNoise, DeepFilterNet3). The host
// fills this in (the Python module from the environment and the installed
// packages) and hands it to the codecs; nothing in the media layer looks
// these up itself. An empty value means "not known".
#pragma once

#include <string>

namespace vorn::media {

// Names of the environment overrides the host reads; the errors mention them.
inline constexpr const char* kRnnoiseLibraryEnv = "VORN_RNNOISE_LIBRARY";
inline constexpr const char* kDfnLibraryEnv = "VORN_DFN_LIBRARY";
inline constexpr const char* kDfnModelEnv = "VORN_DFN_MODEL";

// One runtime file: an explicit override wins over the installed package's file.
struct RuntimePath {
  std::string override_path;
  std::string installed_path;

  const std::string& resolved() const { return override_path.empty() ? installed_path : override_path; }
  bool operator==(const RuntimePath&) const = default;
};

struct EffectRuntimes {
  RuntimePath rnnoise_library;
  RuntimePath dfn_library;
  RuntimePath dfn_model;

  bool operator==(const EffectRuntimes&) const = default;
};

}  // namespace vorn::media
