#pragma once

// The client library's one error: a request body that cannot be written, an
// answer (or the auth file) that does not read as its record, or an answer
// whose status is no success. Display texts are fixed; the HTTP error keeps
// the whole body.

#include "common/error.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <string>

namespace hm_client {

class ClientError : public common::Error {
 public:
  enum class Kind { Encode, Decode, Http };

  // "failed to encode request body: {error}"
  static ClientError encode(std::string error);
  // "failed to decode response body: {error}"
  static ClientError decode(std::string error);
  // "server returned HTTP {status}: {body as compact JSON}"
  static ClientError http(std::uint16_t status, common::Json body);

  Kind kind() const { return kind_; }
  // The writer's or reader's own message (Encode, Decode).
  const std::string& reason() const { return reason_; }
  std::uint16_t status() const { return status_; }
  const common::Json& body() const { return body_; }

 private:
  ClientError(Kind kind, std::string text, std::string reason, std::uint16_t status, common::Json body);

  Kind kind_;
  std::string reason_;
  std::uint16_t status_ = 0;
  common::Json body_;
};

}  // namespace hm_client
