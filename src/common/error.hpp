// Shared pieces of the error model: every error type renders one display text.
#pragma once

#include <concepts>
#include <string>

namespace vorn {

template <class E>
concept DisplayError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

// An operating-system or stream I/O failure, carried with its text.
struct IoError {
  std::string text;
  std::string message() const { return text; }
  bool operator==(const IoError&) const = default;
};

}  // namespace vorn
