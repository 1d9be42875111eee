#include "hollowmere_desktop/profiles/google_sign_in.hpp"

#include "common/error.hpp"

#include <optional>

namespace hollowmere_desktop::profiles::google_sign_in {

namespace google_oauth = common::profiles::google_oauth;

boost::asio::awaitable<common::Json> login(SignInOptions options) {
  std::optional<google_oauth::HttpClient> client;
  try {
    client.emplace(std::move(options.endpoints));
  } catch (const std::exception&) {
    throw common::Error("failed to create Google OAuth HTTP client");
  }
  auto sign_in = google_oauth::login_with_browser(std::move(*client), std::move(options.login));
  google_oauth::GoogleOAuthStatus signed_in = co_await std::move(sign_in);
  co_return google_oauth::to_json(signed_in);
}

common::Json status() { return google_oauth::to_json(google_oauth::status()); }

}  // namespace hollowmere_desktop::profiles::google_sign_in
