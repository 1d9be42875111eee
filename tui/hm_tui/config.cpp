/*
 * Gathers the start-up inputs from the command line and environment and settles the endpoint from
 * them and the auth file. parse_args and the two current functions only collect;
 * resolve_endpoint_with_refresh puts an argument before its environment value, adds the auth file
 * if there is one and reports failures as TuiError. A refresh path in the result means that the
 * token came from that file.
 */
#include "hm_tui/config.hpp"

#include "common/unicode.hpp"
#include "hm_client/auth.hpp"
#include "hm_tui/transport.hpp"

#include <sys/stat.h>
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

namespace hm_tui::config {

using transport::TuiError;

Parsed parse_args(int argc, const char* const* argv) {
  CLI::App app{kAbout, kProgram};
  app.set_version_flag("-V,--version", kVersion);
  std::string auth_file, base_url, token;
  auto* auth_option = app.add_option("--auth-file", auth_file)->type_name("AUTH_FILE");
  auto* base_option = app.add_option("--base-url", base_url)->type_name("BASE_URL");
  auto* token_option = app.add_option("--token", token)->type_name("TOKEN");
  auto* once = app.add_flag("--once");
  // Throw makes a repeated option a parse error instead of letting one of its values win.
  for (auto* option : {auth_option, base_option, token_option, once})
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Help and version requests arrive as CLI::Success, which derives from CLI::ParseError and so
  // must be caught first; exit prints them and gives 0. Other parse errors are printed too, but
  // end with 2 whatever code CLI11 gives them.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return {std::nullopt, 2};
  }
  Args args;
  // The count tells an option given with empty text from one not given.
  if (auth_option->count() > 0) args.auth_file = std::filesystem::path(auth_file);
  if (base_option->count() > 0) args.base_url = base_url;
  if (token_option->count() > 0) args.token = token;
  args.once = once->count() > 0;
  return {args, 0};
}

std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  // Text that is not UTF-8 counts as unset, as blank text does below, so a caller falls through to
  // its next source.
  if (!raw || !common::unicode::is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = common::unicode::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

RuntimeEnv RuntimeEnv::current() {
  RuntimeEnv env;
  env.base_url = env_value("HOLLOWMERE_BASE_URL");
  env.token = env_value("HOLLOWMERE_TOKEN");
  if (!env.token) env.token = env_value("HOLLOWMERE_AUTH_TOKEN");
  env.auth_file = env_value("HOLLOWMERE_AUTH_FILE");
  env.data_dir = env_value("HOLLOWMERE_DATA_DIR");
  // Read without env_value, so a HOME set to empty text still counts and USERPROFILE is not looked
  // at.
  if (const char* home = std::getenv("HOME")) {
    env.home = std::filesystem::path(home);
  } else if (const char* profile = std::getenv("USERPROFILE")) {
    env.home = std::filesystem::path(profile);
  }
  return env;
}

LaunchContext LaunchContext::current() {
  LaunchContext context;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) context.started_in = common::unicode::from_utf8_lossy(cwd.native());
  context.launch_target = env_value("HOLLOWMERE_LAUNCH_TARGET");
  // Without a launch target the profile, session and cwd stay unset, even if their variables are
  // set; started_in does not depend on it.
  if (!context.launch_target) return context;
  context.profile_id = env_value("HOLLOWMERE_PROFILE_ID");
  context.session_id = env_value("HOLLOWMERE_SESSION_ID");
  context.cwd = context.started_in;
  return context;
}

common::Result<ResolvedWithRefresh> resolve_endpoint_with_refresh(const Args& args, const RuntimeEnv& env) {
  hm_client::auth::EndpointOptions options;
  options.base_url = args.base_url ? args.base_url : env.base_url;
  options.base_url_source = "args";
  options.token = args.token ? args.token : env.token;
  // The label covers an environment token too; what counts below is that it differs from
  // "auth-file".
  options.token_source = "args";

  auto optional_path = [](const std::optional<std::string>& text) -> std::optional<std::filesystem::path> {
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
  };
  const std::filesystem::path path =
      args.auth_file
          ? *args.auth_file
          : hm_client::auth::auth_file_path(optional_path(env.auth_file), optional_path(env.data_dir), env.home);
  const std::string shown = path.string();

  std::optional<hm_client::auth::AuthFile> file;
  struct stat info {};
  // A path that stat cannot find leaves file empty and the decision to resolve_endpoint. A file
  // that exists but cannot be read or parsed ends the call, even when arguments gave both values.
  if (::stat(path.c_str(), &info) == 0) {
    std::string text;
    try {
      text = transport::read_auth_text(path);
    } catch (const std::exception& e) {
      return common::failure(TuiError::auth_file_read(shown, e.what()));
    }
    auto parsed = hm_client::auth::parse_auth_file(text);
    if (!parsed.ok()) return common::failure(transport::tui_error(parsed.error()));
    file = std::move(*parsed);
  }

  auto resolved = hm_client::auth::resolve_endpoint(options, file, true);
  if (!resolved.ok()) {
    const auto& error = dynamic_cast<const hm_client::auth::ResolveError&>(resolved.error());
    if (error.kind() == hm_client::auth::ResolveError::Kind::AuthRequired) {
      return common::failure(TuiError::auth_required(shown));
    }
    return common::failure(TuiError::resolve(error.what()));
  }
  ResolvedWithRefresh out{resolved->endpoint, std::nullopt, std::nullopt};
  // A token from an argument or the environment leaves both refresh fields empty. file is
  // dereferenced here, so this source must imply that a file was loaded.
  if (resolved->token_source == "auth-file") {
    out.refresh_path = path;
    out.refresh_port = file->port;
  }
  return out;
}

}  // namespace hm_tui::config
