#pragma once

// A Gemini profile signed in with a Google account talks to Google's Code
// Assist service: the same generateContent request inside an envelope that
// names the model, the Cloud project and a prompt id, function schemas cut
// down to the keys that service knows, a Google access token as the
// credential, and an account check that may name the project.

#include "common/json.hpp"
#include "common/profiles/google_oauth.hpp"
#include "common/profiles/schema.hpp"
#include "server/http/client.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge::google_code_assist {

// The profile's "google_cloud_project", else GOOGLE_CLOUD_PROJECT, else
// GOOGLE_CLOUD_PROJECT_ID: the first present decides, trimmed; blank is none.
std::optional<std::string> configured_project_id(const common::profiles::schema::ProfileDef& profile);

bool is_supported_gemini_schema_key(std::string_view key);
void sanitize_gemini_schema(common::Json& schema);

// {"model", "project" (when given and not blank), "user_prompt_id", "request"};
// the message "Gemini Code Assist request must be a JSON object" otherwise.
common::Result<common::Json> wrap_generate_content_request(common::Json request, std::string_view model,
                                                           const std::optional<std::string>& project);

// GOOGLE_CLOUD_ACCESS_TOKEN, then our own sign-in file, then
// GOOGLE_APPLICATION_CREDENTIALS's file, then the Gemini CLI's: the first
// that gives a token. A 401 naming every failure, in the order tried,
// otherwise.
boost::asio::awaitable<common::Result<std::string>> bearer_token(common::profiles::google_oauth::HttpClient oauth);

// The account check ("v1internal:loadCodeAssist", always made): the project
// it names, else the configured one.
boost::asio::awaitable<common::Result<std::optional<std::string>>> resolve_project_id(
    std::shared_ptr<http::client::Client> client, const UpstreamEndpoint& endpoint, std::string token);

}  // namespace server::web_server::api_bridge::google_code_assist
