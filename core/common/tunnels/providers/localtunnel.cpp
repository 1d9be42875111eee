#include "common/tunnels/providers/localtunnel.hpp"

#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/plugins.hpp"
#include "common/process/env.hpp"
#include "common/tunnels/child.hpp"
#include "common/unicode.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace common::tunnels::providers::localtunnel {

namespace asio = boost::asio;
namespace spawn = process::spawn;

namespace {

std::shared_ptr<spdlog::logger> localtunnel_logger() { return logging::get("common::tunnels"); }

// The token from the first `scheme` on, up to white space, without trailing
// "." and ",".
std::optional<std::string> token_from(std::string_view line, std::string_view scheme) {
  const auto at = line.find(scheme);
  if (at == std::string_view::npos) return std::nullopt;
  const auto words = unicode::split_white_space(line.substr(at));
  std::string_view token = words.empty() ? std::string_view() : words.front();
  while (!token.empty() && (token.back() == '.' || token.back() == ',')) token.remove_suffix(1);
  return std::string(token);
}

bool names_service(std::string_view url) {
  return url.find(kPublicDomain) != std::string_view::npos || url.find("localtunnel") != std::string_view::npos;
}

}  // namespace

Invocation localtunnel_command(const resources::TunnelDef& def, const config::Config& config) {
  if (config.toolchain_mode != config::ToolchainMode::Managed)
    return Invocation{def.program.value_or("npx"),
                      def.args.value_or(std::vector<std::string>{"localtunnel", "--port"})};
  if (!def.dependency_id) throw Error("localtunnel managed dependency is not configured");
  const auto client =
      process::env::resolve_npm_bin_in_dir(plugins::user_plugin_dependency_dir(*def.dependency_id), "lt");
  return Invocation{"node", {unicode::from_utf8_lossy(client.native()), "--port"}};
}

std::optional<std::string> parse_url_from_line(std::string_view line) {
  line = unicode::trim(line);
  if (auto https = token_from(line, "https://"); https && https->size() > 7 && names_service(*https)) return https;
  if (auto http = token_from(line, "http://"); http && names_service(*http)) return http;
  return std::nullopt;
}

asio::awaitable<TunnelStarted> LocaltunnelBackend::start_web_tunnel(const config::Config& config,
                                                                    ApprovalCallback) const {
  const auto& def = child::catalog_entry("localtunnel", "localtunnel not in tunnels.json");
  Invocation invocation = localtunnel_command(def, config);
  invocation.args.push_back(std::to_string(kServicePort));

  auto start = child::start_client(invocation.program, child::spawn_hint(def, "is Node/npx installed?"), [invocation] {
    auto command = process::env::command(invocation.program);
    command.args(invocation.args).set_stdout(spawn::Stdio::Pipe).set_stderr(spawn::Stdio::Pipe);
    return command;
  });
  auto client = co_await std::move(start);
  auto ex = co_await asio::this_coro::executor;
  spawn::Fd out = client.take_stdout();
  if (!out) throw Error("localtunnel stdout not captured");
  // Read from the start: a client that writes much there must not block.
  auto drains = std::make_unique<TaskGroup>(ex, "localtunnel output");
  if (spawn::Fd err = client.take_stderr()) child::drain(*drains, child::LineReader(ex, std::move(err)), "localtunnel");

  child::LineReader lines(ex, std::move(out));
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await lines.next();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      throw Error(fmt::format("Reading localtunnel stdout: {}", e.code().message()));
    }
    if (!line) throw Error("localtunnel closed stdout before printing URL");
    auto url = parse_url_from_line(*line);
    if (!url) continue;
    child::drain(*drains, std::move(lines), "localtunnel");
    auto guard = std::move(client).into_guard("localtunnel", "localtunnel", std::move(drains));
    localtunnel_logger()->info("[tunnel] localtunnel started url={}", *url);
    TunnelStarted started{std::move(guard), std::move(*url)};
    co_return started;
  }
}

}  // namespace common::tunnels::providers::localtunnel
