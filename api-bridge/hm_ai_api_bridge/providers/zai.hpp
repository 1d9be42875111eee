#pragma once

// The Z.ai adapter: reasoning members the endpoint refuses removed, and
// thinking switched off when the client or the profile asked for none.

#include "hm_ai_api_bridge/json.hpp"

namespace hm_ai_api_bridge::providers::zai {

struct ZaiBridgeAdapter {
  bool thinking = true;

  void prepare_chat_request(const json::Value& client_body, json::Value& body) const;
};

}  // namespace hm_ai_api_bridge::providers::zai
