#pragma once

// Google sign-in and the Google credentials files. The sign-in is the OAuth
// 2.0 authorization-code flow with a loopback redirect to a listener of our
// own and PKCE (S256) on top of the client secret; the client comes from the
// environment. Access tokens come from our own credentials file, the Gemini
// CLI's or the application-default file, refreshed with the refresh token
// when they are about to expire. The files are the only state: every call
// reads them again.
//
// Every file here is rewritten atomically under an advisory lock on the file
// plus ".lock": our own one owner-only in an owner-only folder, another
// tool's with the permission bits it had (through a symbolic link, the file
// it names).

#include "common/clock.hpp"
#include "common/record.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace common::profiles::google_oauth {

inline constexpr std::string_view kClientIdVariable = "HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID";
inline constexpr std::string_view kClientSecretVariable = "HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET";
inline constexpr std::string_view kCallbackPath = "/oauth2callback";
// How long a sign-in waits for the browser to come back.
inline constexpr std::chrono::seconds kCallbackLimit{300};
// An access token this close to its expiry counts as expired.
inline constexpr std::uint64_t kExpiryMarginMs = 60000;

// Where the flow talks to; Google's unless a caller (a test) says otherwise.
struct Endpoints {
  std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
};

struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
  bool operator==(const OAuthClientConfig&) const = default;
};

// The token endpoint's answer; `access_token` is required, other members are
// ignored.
struct TokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
  std::optional<std::string> refresh_token;
};
void read_record(const record::Value& v, TokenResponse& out);

struct GoogleOAuthCredentials {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
  std::optional<std::uint64_t> expiry_date;  // milliseconds since the Unix epoch
  bool operator==(const GoogleOAuthCredentials&) const = default;
};
// Every member optional, unknown ones ignored, a member given twice an error.
void read_record(const record::Value& v, GoogleOAuthCredentials& out);
// The members in the order above, each only when present.
Json write_record(const GoogleOAuthCredentials& in);
// The file form: two-space indentation, "{}" when empty.
std::string file_form(const GoogleOAuthCredentials& credentials);

// The sign-in state shown in the window: {"signedIn", "path", "expiresAt"},
// the last left out when there is no expiry.
struct GoogleOAuthStatus {
  bool signed_in = false;
  std::filesystem::path path;
  std::optional<std::uint64_t> expires_at;
  bool operator==(const GoogleOAuthStatus&) const = default;
};
Json to_json(const GoogleOAuthStatus& status);

// An answer that came back from an endpoint. `body_error` is set when the
// status arrived but the body broke off.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> body_error;
};

// The client of the two endpoints: libcurl on the blocking pool, stopped by
// the caller's cancellation while the transfer runs. Proxies come from the
// usual environment variables. Cheap to copy.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  std::size_t max_body = 1024 * 1024;
};

class HttpClient {
 public:
  // Throws common::Error when an endpoint is not an http or https URL.
  explicit HttpClient(Endpoints endpoints = {}, HttpSettings settings = {});

  const Endpoints& endpoints() const { return *endpoints_; }

  // POSTs `form` as application/x-www-form-urlencoded. Throws common::Error
  // when no answer came back.
  boost::asio::awaitable<HttpAnswer> post_form(std::string url, std::string form) const;

 private:
  // Shared by the copies: every bridged call carries a client, and most
  // never use it.
  std::shared_ptr<const Endpoints> endpoints_;
  HttpSettings settings_;
};

// Shows the authorization URL to the user; open_browser unless a caller says
// otherwise. A failure ends the sign-in.
using Opener = std::function<boost::asio::awaitable<void>(std::string url)>;

struct LoginOptions {
  Opener opener;  // empty: open_browser
  Clock::duration callback_limit = kCallbackLimit;
};

// The whole sign-in with Google's endpoints and the system's browser; the
// status once the credentials are saved. The window shows an error's
// message() alone.
boost::asio::awaitable<GoogleOAuthStatus> login_with_browser_default_client();
// The whole sign-in: the client from the environment only, a fresh state and
// PKCE verifier, a listener on 127.0.0.1 (a port of the system's choice) open
// until the browser comes back, the limit passes or the caller cancels, the
// code exchanged, our own credentials file replaced. The opener runs beside
// the wait (a browser command may stay in the foreground); its failure ends
// the sign-in, its success changes nothing.
boost::asio::awaitable<GoogleOAuthStatus> login_with_browser(HttpClient client, LoginOptions options = {});

// The client from the two variables, each falling back to the stored value;
// "Google OAuth client is not configured; set ... and ..." when either is
// missing.
OAuthClientConfig oauth_client_config(const std::optional<GoogleOAuthCredentials>& stored);
// The variable's value when it is set and UTF-8 (blank too), else `stored`;
// trimmed, an empty result being none.
std::optional<std::string> env_or_credentials_value(std::string_view name, const std::optional<std::string>& stored);

// A PKCE pair: 43 characters of base64url from 32 random bytes, and its S256
// challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
  static Pkce generate();
  static std::string challenge_of(std::string_view verifier);
};

// The authorization endpoint with client_id, redirect_uri, response_type,
// scope, access_type, prompt, state, code_challenge and
// code_challenge_method, form-encoded, in that order (after any query the
// endpoint has). Throws when the endpoint does not parse as a URL.
std::string authorization_url(std::string_view endpoint, const OAuthClientConfig& client, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge);

// Runs `xdg-open url` and waits for it.
boost::asio::awaitable<void> open_browser(std::string url);

// Serves `listener`'s connections side by side (up to 16 at once) until one
// brings the code (returned) or ends the wait with an error (thrown); only a
// request for the callback path with `expected_state` does either. The
// listener must outlive the wait.
boost::asio::awaitable<std::string> wait_for_callback(boost::asio::ip::tcp::acceptor& listener,
                                                      std::string expected_state);
// One connection, whose request line must come within 10 seconds and 8 KiB:
// the code, nothing when the wait goes on (silence, another path, a
// malformed request or another state, each but silence answered with its
// page), or a thrown error (an error or no code with the right state). The
// socket must outlive the call.
boost::asio::awaitable<std::optional<std::string>> handle_callback_stream(boost::asio::ip::tcp::socket& connection,
                                                                          std::string expected_state);
// A whole small HTML answer, then the socket shut down for writing.
boost::asio::awaitable<void> send_callback_response(boost::asio::ip::tcp::socket& connection, unsigned status,
                                                    std::string reason, std::string message);

// POSTs the code, with the redirect URI and the PKCE verifier, to the token
// endpoint.
boost::asio::awaitable<TokenResponse> exchange_authorization_code(HttpClient client, OAuthClientConfig config,
                                                                  std::string code, std::string redirect_uri,
                                                                  std::string code_verifier);
// A 2xx answer read as TokenResponse; any other status is the error
// "{description} failed with {status}: {body}".
TokenResponse parse_token_response(const HttpAnswer& answer, std::string_view description);
GoogleOAuthCredentials credentials_from_token_response(TokenResponse answer,
                                                       const std::optional<OAuthClientConfig>& client);
// application/x-www-form-urlencoded: names and values encoded, a blank as
// "+", pairs joined by "&" in the given order.
std::string form_body(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// data_dir()/google-oauth/gemini.json.
std::filesystem::path hollowmere_credentials_path();
// $HOME/.gemini/oauth_creds.json; none when HOME is unset or empty.
std::optional<std::filesystem::path> gemini_cli_credentials_path();
// GOOGLE_APPLICATION_CREDENTIALS trimmed; none when unset, not UTF-8 or blank.
std::optional<std::filesystem::path> google_application_credentials_path();

// Throws "failed to read OAuth credentials at {path}" or "failed to parse
// OAuth credentials at {path}" over the cause.
GoogleOAuthCredentials read_credentials(const std::filesystem::path& path);
// Our own file: missing folders made 0700 (and the folder set to 0700), the
// file replaced owner-only.
void write_credentials(const std::filesystem::path& path, const GoogleOAuthCredentials& credentials);
// Another tool's file: replaced keeping its permission bits (0600 when it is
// gone); its folder is left as it is.
void replace_credentials_keeping_mode(const std::filesystem::path& path, const GoogleOAuthCredentials& credentials);

// The trimmed access token unless it is blank or expires within
// kExpiryMarginMs; a token without an expiry is usable.
std::optional<std::string> valid_access_token(const GoogleOAuthCredentials& credentials);

// A usable access token from the file at `path`, refreshed and written back
// when needed (our own file as write_credentials does, any other keeping its
// mode). A failed refresh leaves the file as it was.
boost::asio::awaitable<std::string> access_token_from_path(HttpClient client, std::filesystem::path path);
// The client from the stored credentials (environment first), then a
// refresh-token grant.
boost::asio::awaitable<TokenResponse> refresh_access_token(HttpClient client, GoogleOAuthCredentials credentials,
                                                           std::string refresh_token);
// access_token_from_path on our own file, errors under "Hollowmere Google
// OAuth credentials at {path}".
boost::asio::awaitable<std::string> hollowmere_access_token(HttpClient client);

// Blocking (it reads our own file); never fails: a file that cannot be read
// or parsed reads as signed out.
GoogleOAuthStatus status();

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace common::profiles::google_oauth
