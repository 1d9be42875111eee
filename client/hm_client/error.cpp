#include "hm_client/error.hpp"

namespace hm_client {

ClientError::ClientError(Kind kind, std::string text, std::string reason, std::uint16_t status, common::Json body)
    : common::Error(std::move(text)),
      kind_(kind),
      reason_(std::move(reason)),
      status_(status),
      body_(std::move(body)) {}

ClientError ClientError::encode(std::string error) {
  return ClientError(Kind::Encode, "failed to encode request body: " + error, error, 0, nullptr);
}

ClientError ClientError::decode(std::string error) {
  return ClientError(Kind::Decode, "failed to decode response body: " + error, error, 0, nullptr);
}

ClientError ClientError::http(std::uint16_t status, common::Json body) {
  // A body that is no valid UTF-8 cannot reach here (the transport decodes
  // lossily), but the text must never throw.
  std::string shown = body.dump(-1, ' ', false, common::Json::error_handler_t::replace);
  return ClientError(Kind::Http, "server returned HTTP " + std::to_string(status) + ": " + shown, {}, status,
                     std::move(body));
}

}  // namespace hm_client
