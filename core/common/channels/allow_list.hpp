#pragma once

// Which senders a chat platform's channel lets through. The sender check of
// every prompt and callback and the pairing command read the same list: the
// channel's entry in the settings as they are now, so that a reload counts at
// once and not only from the plug-in's next start.

#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace common::channels::allow_list {

inline constexpr std::string_view kAllowedSenders = "allowed_sender_ids";

// `channels.<kind>` of the current settings; null when there is none.
Json current_rules(std::string_view channel_kind);

// Without the allow-list anyone may write; with it, only the ids it lists
// (an allow-list that is not a list lets no one).
bool sender_allowed(const Json& rules, const std::optional<std::string>& sender_id);
// Whether the rules hold an allow-list at all.
bool lists_senders(const Json& rules);

}  // namespace common::channels::allow_list
