#include "common/tunnels/providers/tailscale.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/tunnels/child.hpp"
#include "common/unicode.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace common::tunnels::providers::tailscale {

namespace asio = boost::asio;
namespace spawn = process::spawn;

namespace {

std::shared_ptr<spdlog::logger> tailscale_logger() { return logging::get("common::tunnels"); }

template <class Part>
std::string_view view(const Part& part) {
  return std::string_view(part.data(), part.size());
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> parse_https_url(std::string_view text) {
  const auto at = text.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  const auto words = unicode::split_white_space(text.substr(at));
  std::string_view token = words.empty() ? std::string_view() : words.front();
  while (!token.empty() && (token.back() == ')' || token.back() == ',' || token.back() == '.')) token.remove_suffix(1);
  return std::string(token);
}

std::optional<std::string> parse_funnel_url(std::string_view line) {
  auto token = parse_https_url(line);
  if (!token) return std::nullopt;
  auto url = boost::urls::parse_uri(*token);
  if (!url || url->scheme() != "https" || !ends_with(view(url->encoded_host()), kTailnetDomainSuffix))
    return std::nullopt;
  return token;
}

std::optional<std::string> parse_approval_url(std::string_view line) {
  auto token = parse_https_url(line);
  if (!token) return std::nullopt;
  auto url = boost::urls::parse_uri(*token);
  if (!url || view(url->encoded_host()) != kLoginHost || !view(url->encoded_path()).starts_with("/f/funnel"))
    return std::nullopt;
  return token;
}

asio::awaitable<TunnelStarted> TailscaleBackend::start_web_tunnel(const config::Config&,
                                                                  ApprovalCallback approval) const {
  const auto& def = child::catalog_entry("tailscale", "tailscale not in tunnels.json");
  const std::string program = def.program.value_or("tailscale");
  std::vector<std::string> args = def.args.value_or(std::vector<std::string>{"funnel", "--yes"});
  args.push_back(fmt::format("http://127.0.0.1:{}", kServicePort));

  auto start = child::start_client(program, child::spawn_hint(def, "is Tailscale installed?"), [program, args] {
    auto command = process::env::command(program);
    command.args(args).set_stdout(spawn::Stdio::Pipe);
    return command;
  });
  auto client = co_await std::move(start);
  auto ex = co_await asio::this_coro::executor;
  spawn::Fd out = client.take_stdout();
  if (!out) throw Error("tailscale stdout not captured");

  child::LineReader lines(ex, std::move(out));
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await lines.next();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      throw Error(fmt::format("Reading tailscale stdout: {}", e.code().message()));
    }
    if (!line) break;
    if (auto url = parse_funnel_url(*line)) {
      auto drains = std::make_unique<TaskGroup>(ex, "tailscale output");
      child::drain(*drains, std::move(lines), "tailscale");
      auto guard = std::move(client).into_guard("tailscale", "tailscale funnel", std::move(drains));
      tailscale_logger()->info("[tunnel] tailscale funnel started url={}", *url);
      TunnelStarted started{std::move(guard), std::move(*url)};
      co_return started;
    }
    if (auto page = parse_approval_url(*line)) {
      if (approval) approval(std::move(*page));
    } else if (!unicode::trim(*line).empty()) {
      tailscale_logger()->info("[tunnel] tailscale funnel setup: {}", unicode::trim(*line));
    }
  }
  // The output ended before the Funnel URL: the program is ending.
  auto status = co_await client.wait_exit();
  throw Error(fmt::format("tailscale funnel exited before reporting its public URL ({})", status.describe()));
}

}  // namespace common::tunnels::providers::tailscale
