#include "common/tunnels/providers/cloudflare.hpp"

#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/plugins.hpp"
#include "common/process/env.hpp"
#include "common/tunnels/child.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

namespace common::tunnels::providers::cloudflare {

namespace asio = boost::asio;
namespace spawn = process::spawn;

namespace {

std::shared_ptr<spdlog::logger> cloudflare_logger() { return logging::get("common::tunnels"); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::filesystem::path resolve_cloudflared_program(const resources::TunnelDef& def, std::string_view program,
                                                  const config::Config& config) {
  if (config.toolchain_mode != config::ToolchainMode::Managed) return std::filesystem::path(program);
  if (!def.dependency_id) throw Error("cloudflare managed dependency is not configured");
  return plugins::user_plugin_dependency_bin_path(*def.dependency_id, program);
}

std::string public_url(std::string_view hostname) {
  while (starts_with(hostname, "https://")) hostname.remove_prefix(8);
  while (starts_with(hostname, "http://")) hostname.remove_prefix(7);
  return "https://" + std::string(hostname);
}

asio::awaitable<TunnelStarted> CloudflareBackend::start_web_tunnel(const config::Config& config,
                                                                   ApprovalCallback) const {
  if (!config.cloudflare_tunnel_token)
    throw Error("cloudflare token not set: set tunnel.cloudflare.tunnel_token in settings.json");
  if (!config.cloudflare_hostname)
    throw Error(fmt::format("cloudflare hostname not set: set tunnel.cloudflare.hostname in settings.json (e.g. {})",
                            kExampleHostname));
  const std::string token = *config.cloudflare_tunnel_token;
  const std::string hostname = *config.cloudflare_hostname;
  const auto& def = child::catalog_entry("cloudflare", "cloudflare tunnel not in tunnels.json");
  const std::string program = def.program.value_or("cloudflared");
  const std::string path = unicode::from_utf8_lossy(resolve_cloudflared_program(def, program, config).native());
  const std::vector<std::string> args = def.args.value_or(std::vector<std::string>{"tunnel", "run"});

  auto start = child::start_client(program, child::spawn_hint(def, "is it installed?"), [path, args, token] {
    auto command = process::env::command(path);
    command.args(args).env("TUNNEL_TOKEN", token).set_stdout(spawn::Stdio::Null);
    return command;
  });
  auto client = co_await std::move(start);
  const pid_t pid = client.pid();
  auto guard = std::move(client).into_guard("cloudflare", "cloudflared", nullptr);
  std::string url = public_url(hostname);
  cloudflare_logger()->info("[tunnel] cloudflare tunnel started pid={} url={}", pid, url);
  TunnelStarted started{std::move(guard), std::move(url)};
  co_return started;
}

}  // namespace common::tunnels::providers::cloudflare
