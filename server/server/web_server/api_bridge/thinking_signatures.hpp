#pragma once

// Anthropic requires the signature of the thinking a client sends back on
// its next turn. Chat completions and Gemini clients have no place for it:
// the bridge keeps the signatures of the thinking it passed on to them,
// keyed by the thinking text, and puts them back on the way up.

#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::web_server::api_bridge::thinking_signatures {

// Whether a call between these keeps the signatures: an Anthropic upstream
// and a client of another format (a responses client holds the signature,
// but not always the text it signs).
bool kept_for(BridgeProtocol upstream, BridgeProtocol client);

// At most this many; the oldest goes first.
inline constexpr std::size_t kKept = 4096;

// Remembers the signature of each signed thinking block the events stop.
void remember(const std::vector<hm_ai_api_bridge::stream::UniversalEvent>& events);
std::optional<std::string> find(std::string_view thinking);
std::optional<std::string> find_text(std::string_view signature);

// A request of another format's client for an Anthropic upstream: the
// thinking it sends back gets its signature (or a signature its text), or,
// unknown or expired, is left out (Anthropic refuses it unsigned), with one
// warning a request.
void restore(hm_ai_api_bridge::universal::model::UniversalRequest& request, std::string_view request_id);

}  // namespace server::web_server::api_bridge::thinking_signatures
