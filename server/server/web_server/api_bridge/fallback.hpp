#pragma once

// A profile's fallback chain as the bridge walks it: which profiles to ask,
// in order; which API kind of each the client's request goes to; what of a
// provider's answer sends the call on to the next profile; and how long a
// profile that said it is rate-limited is left out.

#include "common/profiles/schema.hpp"
#include "server/http/client.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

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
  // The start of a 2xx answer is read once, on the attempt's first send: a
  // later round of the service's own tools has its answer judged by then.
  bool judged = false;
};

// A 429, an overload (529) or another 5xx; none for any other status, the
// caller's own faults (400, 401, 404) among them.
std::optional<FallOverReason> fall_over_reason(const http::client::Response& answer);

// A quota or overload error that a provider answered under a 2xx status,
// named as the error's type, code or status in the first piece of its answer
// (a whole body, or the first event of a stream that carries data):
// Anthropic's "overloaded_error", OpenAI's "insufficient_quota", Gemini's
// "RESOURCE_EXHAUSTED". None for anything else, an answer that only quotes
// one of the names among them.
std::optional<FallOverReason> fall_over_in_answer(std::string_view start);

// A whole answer longer than this is no error body and is not read further.
inline constexpr std::size_t kJudgedAnswerBytes = 64 * 1024;

// Reads the first piece of a 2xx answer, as fall_over_in_answer takes it,
// puts it back for whoever reads the answer next, and says what it names.
// Only the client's own limit bounds the wait: nothing has gone to the
// client meanwhile. Throws http::client::TransportError as the read does.
boost::asio::awaitable<std::optional<FallOverReason>> judge_answer_start(http::client::Response& answer);

// The ids of the profile itself, then of its fallbacks, each once, at most
// kMaxFallbackChain in all; whether each still exists is seen when it is asked.
std::vector<std::string> fallback_chain(const common::profiles::schema::ProfileDef& first);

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

// One profile passed over and why ("rate-limited", "overloaded", ...).
struct PassedProfile {
  std::string name;
  std::string reason;
};

// "Provider X is rate-limited; this turn was answered by Y." with each
// profile passed over named in order.
std::string fall_over_chat_text(const std::vector<PassedProfile>& passed, const std::string& answered_by);

// Where a person sees that a call fell over: the chat whose turn made it.
// A bridged call names its profile, agent and (from a thread's agent) its
// workspace but not its thread, so the chats told are those of the live
// threads running a turn of `agent` on `profile_id`, in `workspace` when the
// call names one; while a profile is left out, their later calls go straight
// to the next one, so each such turn hears of it once. A listing that fails
// tells nobody.
boost::asio::awaitable<void> tell_chats_of_fall_over(const AppState& state, std::optional<std::string> agent,
                                                     std::optional<std::string> workspace, std::string profile_id,
                                                     std::string text);

}  // namespace server::web_server::api_bridge
