#pragma once

// The profile editor's Google sign-in: the whole browser flow of the shared
// Google OAuth code, with the window's reply (the sign-in status) and its
// error texts (the outer message alone).

#include "common/json.hpp"
#include "common/profiles/google_oauth.hpp"

#include <boost/asio/awaitable.hpp>

namespace hollowmere_desktop::profiles::google_sign_in {

// Google's endpoints and the system's browser unless a test says otherwise.
struct SignInOptions {
  common::profiles::google_oauth::Endpoints endpoints;
  common::profiles::google_oauth::LoginOptions login;
};

// The status after a sign-in, as the window reads it. Throws common::Error.
boost::asio::awaitable<common::Json> login(SignInOptions options);
// The stored sign-in's status; blocking, never fails.
common::Json status();

}  // namespace hollowmere_desktop::profiles::google_sign_in
