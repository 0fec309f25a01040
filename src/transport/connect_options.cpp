/*
 * Turns JSON text or a parsed JSON value into ConnectOptions. The text form parses first, rejects
 * a repeated option member, then hands the value to the value form, which checks the two known
 * members' types. Each failure becomes one ConnectOptionsError case, whose message() renders its
 * text.
 */
#include "transport/connect_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "common/overloaded.hpp"

namespace vorn::quic {

namespace {

constexpr std::array<std::string_view, 2> kFields = {"allow_invalid_certificates", "allow_invalid_hostnames"};

}  // namespace

std::string ConnectOptionsError::message() const {
  return std::visit(
      Overloaded{
          [](const Syntax& e) { return e.inner.message(); },
          [](const NotAnObject& e) { return fmt::format("invalid type: {}, expected struct ConnectOptions", e.found); },
          [](const DuplicateField& e) { return fmt::format("duplicate field `{}`", e.field); },
          [](const NotABoolean& e) {
            return fmt::format("invalid type: {}, expected a boolean (field `{}`)", e.found, e.field);
          },
      },
      error);
}

Result<ConnectOptions, ConnectOptionsError> read_connect_options(const nlohmann::json& value) {
  if (!value.is_object()) return err(ConnectOptionsError{ConnectOptionsError::NotAnObject{describe_json(value)}});
  ConnectOptions out;
  // Entry i is the target of kFields[i], so adding an option needs a new entry in both places.
  bool* targets[] = {&out.allow_invalid_certificates, &out.allow_invalid_hostnames};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto it = value.find(std::string(kFields[i]));
    // An absent member keeps its default of false.
    if (it == value.end()) continue;
    if (!it->is_boolean())
      return err(ConnectOptionsError{ConnectOptionsError::NotABoolean{std::string(kFields[i]), describe_json(*it)}});
    *targets[i] = it->get<bool>();
  }
  return out;
}

Result<ConnectOptions, ConnectOptionsError> read_connect_options(std::string_view json_text) {
  auto doc = read_json(json_text);
  if (!doc.ok()) return err(ConnectOptionsError{ConnectOptionsError::Syntax{std::move(doc).error()}});
  // The parsed value keeps only the last of a repeated member.
  for (const std::string& key : doc->repeated_keys) {
    // Repeats of other members are ignored, just as the value form ignores unknown members.
    if (std::find(kFields.begin(), kFields.end(), key) != kFields.end())
      return err(ConnectOptionsError{ConnectOptionsError::DuplicateField{key}});
  }
  return read_connect_options(doc->value);
}

}  // namespace vorn::quic
