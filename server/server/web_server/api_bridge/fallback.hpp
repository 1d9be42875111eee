#pragma once

// A profile's fallback chain as the bridge walks it: which profiles to ask,
// in order; which API kind of each the client's request goes to; what of a
// provider's answer sends the call on to the next profile; and how long a
// profile that said it is rate-limited is left out.

#include "common/profiles/schema.hpp"
#include "server/http/client.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::web_server::api_bridge {

// Without a Retry-After, a rate-limited profile is left out this long.
inline constexpr std::chrono::seconds kDefaultFallOverPause{60};

// Why an attempt's provider cannot answer: what the next profile is asked for.
struct FallOverReason {
  std::string text;                           // "rate-limited", "overloaded", "unavailable (HTTP 503)", "unreachable"
  std::optional<std::chrono::seconds> pause;  // how long the profile is left out
};

// What one attempt of a chain learnt from its provider.
struct AttemptOutcome {
  std::optional<FallOverReason> fall_over;
  unsigned status = 0;  // of the provider's answer; 0 when none came
};

// A 429, an overload (529) or another 5xx; none for any other status, the
// caller's own faults (400, 401, 404) among them.
std::optional<FallOverReason> fall_over_reason(const http::client::Response& answer);

// The profile itself, then its fallbacks that exist, each once, at most
// kMaxFallbackChain in all.
std::vector<common::profiles::schema::ProfileDef> fallback_chain(const common::profiles::schema::ProfileDef& first);

// The API kind of a fallback profile that takes the request: the one the
// client's route names, else its own format's, else the profile's first
// enabled one; none when the profile has no enabled kind.
std::optional<std::string> fallback_target(const common::profiles::schema::ProfileDef& profile,
                                           std::string_view requested_target, BridgeProtocol client);

// The model a fallback profile answers with when it maps none of the
// client's: its configured model, else its first enabled one.
std::optional<std::string> fallback_model(const common::profiles::schema::ProfileDef& profile, std::string_view target);

// Profiles left out after a 429, process-wide. When every profile of a
// chain is left out, its first is asked all the same.
class FallOverPauses {
 public:
  static FallOverPauses& shared();
  void pause(const std::string& profile_id, std::chrono::seconds length);
  bool paused(const std::string& profile_id) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> until_;
};

}  // namespace server::web_server::api_bridge
