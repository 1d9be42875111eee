/*
 * Reads a channel's rules from the loaded settings and checks a sender's id against their
 * allow-list.
 */
#include "common/channels/allow_list.hpp"

#include "common/config/store.hpp"
#include "common/config/view.hpp"

namespace common::channels::allow_list {

Json current_rules(std::string_view channel_kind) {
  auto rules = config::ensure_loaded()->channel_raw_config(channel_kind);
  return rules ? std::move(*rules) : Json(nullptr);
}

bool sender_allowed(const Json& rules, const std::optional<std::string>& sender_id) {
  if (!lists_senders(rules)) return true;
  // The check above must come first: a const JSON object may not be indexed by a missing key.
  const Json& list = rules[std::string(kAllowedSenders)];
  if (!sender_id || !list.is_array()) return false;
  // Only strings match: a listed number 42 does not admit "42".
  for (const auto& id : list)
    if (id.is_string() && id.get<std::string>() == *sender_id) return true;
  return false;
}

bool lists_senders(const Json& rules) { return rules.is_object() && rules.contains(kAllowedSenders); }

}  // namespace common::channels::allow_list
