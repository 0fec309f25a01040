// The DeepFilterNet3 model archive, checked in memory before the runtime sees
// it (the runtime aborts the process on an archive it cannot read). Pure:
// bytes in, a model description or the precise reason for refusal out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "common/result.hpp"

namespace vorn::media {

// Samples per hop that the runtime must process (10 ms at 48 kHz).
inline constexpr std::uint32_t kDfnHop = 480;
inline constexpr std::uint32_t kDfnSampleRate = 48000;

// What the checked archive says about the model.
struct DfnModelInfo {
  std::uint32_t sample_rate = 0;
  std::uint32_t hop_size = 0;
  std::uint32_t fft_size = 0;
  bool operator==(const DfnModelInfo&) const = default;
};

struct DfnArchiveError {
  // gzip layer
  struct NotGzip {};
  struct InflateStart {};
  struct InflatesTooLarge {};
  struct TruncatedGzip {};
  struct CorruptGzip {
    std::string reason;  // zlib's text, empty when it gave none
  };
  // tar layer
  struct BadTarHeader {
    std::size_t offset;
  };
  struct BadTarSize {
    std::size_t offset;
  };
  struct TruncatedTar {};
  struct NotRegularFile {
    std::string member;
  };
  // members
  struct UnexpectedMember {
    std::string member;
  };
  struct DuplicateMember {
    std::string member;  // base name
  };
  struct MissingMember {
    std::string member;
  };
  struct NotOnnx {
    std::string member;
  };
  // config.ini
  struct ConfigTooLarge {};
  struct ConfigKeyMissing {
    std::string section, key;
  };
  struct ConfigNotWholeNumber {
    std::string section, key, value;
  };
  struct ConfigNotNumber {
    std::string section, key, value;
  };
  struct WrongModel {
    std::string model;
  };
  struct WrongSampleRate {
    std::uint32_t sample_rate;
  };
  struct HopMismatch {
    std::uint32_t hop;
  };
  struct FftTooSmall {
    std::uint32_t fft_size;
  };

  using Case =
      std::variant<NotGzip, InflateStart, InflatesTooLarge, TruncatedGzip, CorruptGzip, BadTarHeader, BadTarSize,
                   TruncatedTar, NotRegularFile, UnexpectedMember, DuplicateMember, MissingMember, NotOnnx,
                   ConfigTooLarge, ConfigKeyMissing, ConfigNotWholeNumber, ConfigNotNumber, WrongModel,
                   WrongSampleRate, HopMismatch, FftTooSmall>;
  Case error;

  std::string message() const;
};

// Checks a gzip'd tar model archive: gzip integrity (CRC and length), tar
// header checksums, exactly the members enc.onnx, erb_dec.onnx, df_dec.onnx
// and config.ini (any directory prefix; an optional version.txt besides) as
// regular files, networks that look like ONNX protobufs, and a config.ini with
// every key the runtime reads, model deepfilternet3, a 48 kHz rate and a
// 480-sample hop.
Result<DfnModelInfo, DfnArchiveError> check_dfn_model_archive(std::span<const std::uint8_t> gz);

}  // namespace vorn::media
