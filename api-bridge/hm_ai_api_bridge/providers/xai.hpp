#pragma once

// xAI's responses endpoint takes a narrower request than clients send: some
// members and tool kinds are refused there, and encrypted reasoning history
// is not passed on to it.

#include "hm_ai_api_bridge/json.hpp"

namespace hm_ai_api_bridge::providers::xai {

// Removes "external_web_access" from every object at any depth.
void strip_unsupported_request_fields(json::Value& value);

struct XaiBridgeAdapter {
  // The outgoing responses body, changed in place.
  static void prepare_responses_request(json::Value& body);
};

}  // namespace hm_ai_api_bridge::providers::xai
