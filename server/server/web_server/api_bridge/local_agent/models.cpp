#include "server/web_server/api_bridge/local_agent/models.hpp"

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "server/web_server/api_bridge/errors.hpp"

namespace server::web_server::api_bridge::local_agent {

namespace asio = boost::asio;
using common::Json;

namespace {

// An agent started only to read its models.
class ModelListAgentClientHandler : public AgentClientHandler {
 public:
  asio::awaitable<void> session_notification(Json) override { co_return; }
  asio::awaitable<Json> request_permission(Json) override { co_return cancelled_permission(); }
  asio::awaitable<void> prompt_finished(bool) override { co_return; }
  std::shared_ptr<common::agent::runtime::AcpMcpServer> mcp_server() override { return nullptr; }
};

bool is_model_option(const Json& option) {
  if (!option.is_object()) return false;
  if (option.value("category", Json()).is_string() && option["category"] == "model") return true;
  const auto id = option.value("id", Json());
  return id.is_string() && common::ascii::iequals(id.get<std::string>(), "model");
}

void push_value(std::vector<std::string>& models, std::set<std::string>& seen, const Json& entry) {
  if (entry.is_object() && entry.contains("value") && entry["value"].is_string())
    push_acp_model(models, seen, entry["value"].get<std::string>());
}

}  // namespace

void push_acp_model(std::vector<std::string>& models, std::set<std::string>& seen, std::string_view candidate) {
  const std::string id(common::unicode::trim(candidate));
  if (id.empty() || !seen.insert(id).second) return;
  models.push_back(id);
}

std::vector<std::string> models_from_acp_config_options(const Json& options) {
  std::vector<std::string> models;
  std::set<std::string> seen;
  if (!options.is_array()) return models;
  for (const auto& option : options) {
    if (!is_model_option(option)) continue;
    if (option.value("type", Json()) == "boolean") continue;
    if (option.value("type", Json()) != "select") continue;
    if (const auto entries = option.value("options", Json()); entries.is_array()) {
      for (const auto& entry : entries) {
        if (entry.is_object() && entry.contains("group") && entry.contains("options") && entry["options"].is_array()) {
          for (const auto& inner : entry["options"]) push_value(models, seen, inner);
        } else {
          push_value(models, seen, entry);
        }
      }
    }
    if (const auto current = option.value("currentValue", Json()); current.is_string())
      push_acp_model(models, seen, current.get<std::string>());
  }
  return models;
}

asio::awaitable<common::Result<std::vector<std::string>>> fetch_local_agent_models(const TurnContext& context,
                                                                                   std::string agent_id,
                                                                                   std::string profile_id,
                                                                                   std::filesystem::path cwd) {
  const auto route = common::routing::RouteKey::make("api", fresh_id("api_models_"));
  auto building = launch_args_and_env(agent_id, profile_id, cwd, route);
  auto material = co_await std::move(building);
  if (!material) co_return http::refusal_of(material);
  auto spawning =
      spawn_agent(context, agent_id, std::move(*material), route, cwd, common::agent::runtime::StartupSession(),
                  std::make_shared<ModelListAgentClientHandler>());
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return http::refusal_of(spawned);
  auto agent = spawned->agent;
  AgentReaper reaper(*context.tasks, agent);
  auto asking = new_session_answer(context, *agent, cwd);
  auto answer = co_await std::move(asking);
  reaper.release();
  auto stopping = agent->shutdown();
  co_await std::move(stopping);
  if (!answer) co_return http::refusal_of(answer);
  co_return models_from_acp_config_options(answer->value("configOptions", Json::array()));
}

http::Response local_agent_models_response(const std::string& agent_id, const std::string& profile_id,
                                           const std::vector<std::string>& models) {
  Json data = Json::array();
  for (const auto& id : models) {
    data.push_back(Json{{"id", id},
                        {"model", id},
                        {"object", "model"},
                        {"type", "model"},
                        {"display_name", id},
                        {"displayName", id},
                        {"owned_by", "hollowmere-local-agent"},
                        {"created", 0},
                        {"created_at", nullptr},
                        {"agent", agent_id},
                        {"profile", profile_id},
                        {"capabilities", Json{{"sessionless", true}, {"streaming", true}}}});
  }
  Json body{
      {"object", "list"}, {"data", std::move(data)}, {"has_more", false}, {"source", "acp"}, {"warning", nullptr}};
  return http::json(http::Status::ok, body);
}

}  // namespace server::web_server::api_bridge::local_agent
