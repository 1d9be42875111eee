#pragma once

// The auth file "auth.json": the local service's port and its tokens. Older
// releases kept single tokens in files of the same form ("token" holding that
// one token), such as "local-agent-api-auth.json".

#include "common/json.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace common::auth::token {

struct AuthFile {
  uint16_t port = 0;
  std::string token;  // the service token
  std::optional<std::string> mcp_token;
  std::optional<std::string> bridge_token;
  std::optional<std::string> agent_token;  // the local agent API token

  bool operator==(const AuthFile&) const = default;
};

// "port" and "token" are required; the other tokens may be absent or null.
void read_record(const record::Value& v, AuthFile& out);

}  // namespace common::auth::token
