#include "common/auth/token.hpp"

namespace common::auth::token {

void read_record(const record::Value& v, AuthFile& out) {
  record::Fields("AuthFile")
      .req("port", out.port)
      .req("token", out.token)
      .opt("mcp_token", out.mcp_token)
      .opt("bridge_token", out.bridge_token)
      .opt("agent_token", out.agent_token)
      .read(v);
}

}  // namespace common::auth::token
