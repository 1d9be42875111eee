#pragma once

// hm-tui's command line, the environment it reads once at start, the launch
// context the desktop program passes, and the endpoint they resolve to.

#include "common/result.hpp"
#include "hm_client/endpoint.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hm_tui::config {

inline constexpr const char* kProgram = "hm-tui";
inline constexpr const char* kVersion = "0.7.25";
inline constexpr const char* kAbout = "Hollowmere terminal dashboard";

struct Args {
  std::optional<std::filesystem::path> auth_file;
  std::optional<std::string> base_url;
  std::optional<std::string> token;
  bool once = false;
};

// What parsing the command line came to: the arguments, or the end of the
// program with a status after the parser printed its help, version or
// complaint.
struct Parsed {
  std::optional<Args> args;
  int exit_status = 0;
};
Parsed parse_args(int argc, const char* const* argv);

// One environment variable trimmed of white space; unset, not valid UTF-8
// or blank is absent.
std::optional<std::string> env_value(const char* name);

struct RuntimeEnv {
  std::optional<std::string> base_url;
  std::optional<std::string> token;  // HOLLOWMERE_TOKEN, else HOLLOWMERE_AUTH_TOKEN
  std::optional<std::string> auth_file;
  std::optional<std::string> data_dir;
  std::optional<std::filesystem::path> home;  // HOME, else USERPROFILE; raw

  static RuntimeEnv current();
};

struct LaunchContext {
  std::optional<std::string> launch_target;
  std::optional<std::string> profile_id;  // "direct" is a choice: no managed profile
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  // The folder the program was started in, launched or not.
  std::optional<std::string> started_in;

  static LaunchContext current();
};

struct ResolvedWithRefresh {
  hm_client::endpoint::ServerEndpoint endpoint;
  // The auth file, only when the token came from it, with the port it named.
  std::optional<std::filesystem::path> refresh_path;
  std::optional<std::uint16_t> refresh_port;
};

// The options over the environment, the auth file when it exists, then
// resolve_endpoint with auth required. Failures are TuiError.
common::Result<ResolvedWithRefresh> resolve_endpoint_with_refresh(const Args& args, const RuntimeEnv& env);

}  // namespace hm_tui::config
