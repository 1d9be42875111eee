#include "server/resources/runtime.hpp"

#include "common/agent_state.hpp"
#include "common/blocking.hpp"
#include "common/config/view.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/api_types.hpp"
#include "server/resources/reply.hpp"

#include <string>

namespace server::resources::runtime {

namespace asio = boost::asio;
using common::Json;

std::optional<common::pty::session::SessionId> parse_session_id(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 45 && text.substr(0, urn.size()) == urn) text.remove_prefix(urn.size());
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 36) return common::pty::session::SessionId::parse(text);
  if (text.size() != 32) return std::nullopt;
  std::string hyphenated;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
    // A hyphen here would make a 36-character text the parser then accepts.
    if (text[i] == '-') return std::nullopt;
    hyphenated += text[i];
  }
  return common::pty::session::SessionId::parse(hyphenated);
}

asio::awaitable<http::Reply> list_agents_handler() {
  auto task = on_pool("list agents", [] {
    auto [config, prefs] = common::agent_state::read_config_and_prefs();
    api_types::AgentsConfig agents{api_types::agent_infos_for_ids(config.enabled_agents),
                                   common::agent_state::resolve_default_agent(prefs, config)};
    return http::json(http::Status::ok, write_record(agents));
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<Json> agent_runtime_rows(std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads) {
  if (!threads) co_return Json::array();
  auto listing = co_await threads->list();
  if (listing.error) co_return Json{{"error", *listing.error}};
  // A row's profile label is read from the profile's file.
  auto rows = [entries = std::move(listing.entries)] {
    Json out = Json::array();
    for (const auto& entry : entries) out.push_back(write_record(api_types::agent_runtime_of(entry)));
    return out;
  };
  Json out = co_await common::blocking::run(rows);
  co_return out;
}

asio::awaitable<http::Reply> list_agents_runtime_handler(const web_server::AppState& state) {
  Json rows = co_await agent_runtime_rows(state.threads);
  co_return http::json(rows.is_object() ? http::Status::internal_server_error : http::Status::ok, rows);
}

asio::awaitable<http::Reply> shutdown_thread_host_handler(const web_server::AppState& state, http::Request& request) {
  auto id_param = path_param(request, "thread_id");
  if (auto* refused = std::get_if<http::Response>(&id_param)) co_return std::move(*refused);
  const std::string text = std::move(std::get<std::string>(id_param));
  const auto id = common::workspace::manager::WorkspaceThreadId::from(text);
  bool live = false;
  if (state.threads) {
    auto listing = co_await state.threads->list();
    for (const auto& entry : listing.entries) live = live || entry.state.thread_id == id;
  }
  if (!live) co_return http::text(http::Status::not_found, "No live host for thread " + text);
  // A runtime gone since the listing has no host left to stop.
  if (auto runtime = co_await state.threads->runtimes().get(id)) {
    runtime->mark_activity();
    co_await runtime->shutdown_host();
  }
  co_return http::text(http::Status::ok, "Host stopped for thread " + text);
}

asio::awaitable<http::Reply> list_tunnels_handler(const web_server::AppState& state) {
  Json rows = Json::array();
  if (state.tunnels)
    for (const auto& tunnel : state.tunnels->list()) rows.push_back(write_record(api_types::tunnel_runtime_of(tunnel)));
  co_return http::json(http::Status::ok, rows);
}

asio::awaitable<http::Reply> kill_tunnel_handler(const web_server::AppState& state, http::Request& request) {
  auto name_param = path_param(request, "provider");
  if (auto* refused = std::get_if<http::Response>(&name_param)) co_return std::move(*refused);
  const std::string name = std::move(std::get<std::string>(name_param));
  if (state.tunnels && state.tunnels->kill(name)) co_return http::text(http::Status::ok, "Killed tunnel " + name);
  co_return http::text(http::Status::not_found, "Tunnel " + name + " not found");
}

asio::awaitable<http::Reply> kill_pty_handler(const web_server::AppState& state, http::Request& request) {
  auto segment_param = path_param(request, "session_id");
  if (auto* refused = std::get_if<http::Response>(&segment_param)) co_return std::move(*refused);
  const std::string segment = std::move(std::get<std::string>(segment_param));
  auto id = parse_session_id(segment);
  if (!id) co_return http::text(http::Status::bad_request, "Invalid session id: " + segment);
  if (state.pty_manager && state.pty_manager->delete_session(*id))
    co_return http::text(http::Status::ok, "Killed pty " + segment);
  co_return http::text(http::Status::not_found, "PTY session " + segment + " not found");
}

}  // namespace server::resources::runtime
