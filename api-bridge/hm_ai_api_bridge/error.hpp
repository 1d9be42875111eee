#pragma once

#include "common/error.hpp"

#include <string>
#include <string_view>

namespace hm_ai_api_bridge::error {

// A failed reading, writing or adjustment of a model-API message. It carries
// no HTTP status: the bridge chooses one by the step that failed.
class ApiBridgeError : public common::Error {
 public:
  enum class Kind { UnsupportedProtocol, InvalidRequest, InvalidResponse, ConversionFailed, AdapterFailed };

  ApiBridgeError(Kind kind, std::string message);

  static ApiBridgeError unsupported_protocol(std::string m) { return {Kind::UnsupportedProtocol, std::move(m)}; }
  static ApiBridgeError invalid_request(std::string m) { return {Kind::InvalidRequest, std::move(m)}; }
  static ApiBridgeError invalid_response(std::string m) { return {Kind::InvalidResponse, std::move(m)}; }
  static ApiBridgeError conversion_failed(std::string m) { return {Kind::ConversionFailed, std::move(m)}; }
  static ApiBridgeError adapter_failed(std::string m) { return {Kind::AdapterFailed, std::move(m)}; }

  Kind kind() const noexcept { return kind_; }
  // The message without the kind's prefix.
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// "invalid request: " and so on: the prefix of each kind's display text.
std::string_view prefix(ApiBridgeError::Kind kind);

}  // namespace hm_ai_api_bridge::error
