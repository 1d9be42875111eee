/*
 * Joins a fixed prefix for the kind to the message for the base class and keeps the bare message
 * apart.
 */
#include "hm_ai_api_bridge/error.hpp"

namespace hm_ai_api_bridge::error {

std::string_view prefix(ApiBridgeError::Kind kind) {
  switch (kind) {
    case ApiBridgeError::Kind::UnsupportedProtocol:
      return "unsupported protocol: ";
    case ApiBridgeError::Kind::InvalidRequest:
      return "invalid request: ";
    case ApiBridgeError::Kind::InvalidResponse:
      return "invalid response: ";
    case ApiBridgeError::Kind::ConversionFailed:
      return "conversion failed: ";
    case ApiBridgeError::Kind::AdapterFailed:
      return "adapter failed: ";
  }
  return {};
}

// The base is initialised before `detail_`, so `message` is copied into the display text before it
// is moved from.
ApiBridgeError::ApiBridgeError(Kind kind, std::string message)
    : common::Error(std::string(prefix(kind)) + message), kind_(kind), detail_(std::move(message)) {}

}  // namespace hm_ai_api_bridge::error
