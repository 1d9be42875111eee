// The Launch page's and the profile editor's commands from a page of the
// development server, against the same calls through hm-desktop-probe: each
// answer, the settings file and the profile files come out the same. The
// probe's own tests (tests/unit/launcher_prefs_test.cpp) judge the answers
// case by case; this shows the page reaches those same commands whole.

#include "shell/support.hpp"

#include "common/config/store.hpp"
#include "common/json.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "unit/probe_client.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace hm_desktop_test {
namespace {

namespace fs = std::filesystem;
using common::Json;

// The page asks for the calls, answers them in order, then reports.
constexpr const char* kLauncherPageScript = R"JS(let events = 0;
(async () => {
  bridge.listen('launch-config-changed', () => { events += 1; });
  await fetch('/go');
  const calls = await (await fetch('/calls')).json();
  const answers = [];
  for (const [cmd, args] of calls) answers.push(await call(cmd, args));
  await new Promise((r) => setTimeout(r, 300));
  await fetch('/report', { method: 'POST', body: JSON.stringify({ answers, events }) });
})();)JS";

Json draft(const std::string& provider, const std::string& kind, const std::string& base_url = "") {
  Json config = {{"enabled", true}};
  if (!base_url.empty()) {
    config["base_url"] = base_url;
    config["model"] = "m1";
  }
  return {{"label", "My " + provider},
          {"provider", provider},
          {"auth_mode", "api_key"},
          {"credentials", {{"api_key", "sk-1"}}},
          {"api_configs", {{kind, config}}}};
}

// One call of each kind the Launch page and the profile editor make,
// refusals among them.
using Calls = std::vector<std::pair<std::string, Json>>;
Calls calls_for(const fs::path& root, const std::string& provider) {
  const std::string file = (root / "a-file").string();
  return Calls{
      {"launcher_get_preferences", Json::object()},
      {"launcher_set_agent_launch_args",
       {{"agentId", "claude"}, {"launchArgs", {{"terminal", Json::array({"  --model x\n"})}}}}},
      {"launcher_set_agent_launch_args",
       {{"agentId", "claude"}, {"launchArgs", {{"terminal", Json::array({"--a\nb"})}}}}},
      {"launcher_set_selected_agent", {{"agentId", " Codex "}}},
      {"launcher_set_local_agent_api_agent", {{"agentId", " Nope "}}},
      {"launcher_set_compatibility_bridge", {{"mode", "on"}}},
      {"launcher_list_workspaces", {{"agentId", "claude"}}},
      {"launcher_set_workspace", {{"workspacePath", file}}},
      {"launcher_reorder_workspaces", {{"workspacePaths", Json::array()}}},
      {"profiles_create", {{"draft", draft("deepseek", "anthropic")}}},
      {"profiles_create", {{"draft", draft(" deepseek ", "anthropic")}}},
      {"profiles_upsert", {{"id", "b"}, {"draft", draft("deepseek", "openai-chat")}}},
      {"profiles_delete", {{"id", "never-was"}}},
      {"profiles_reorder", {{"profileIds", Json::array({"b", "x", "b", " a "})}}},
      {"profiles_list", Json::object()},
      {"profiles_catalog", Json::object()},
      {"profiles_test_connection", {{"draft", draft("deepseek", "anthropic", provider + "/refused")}}},
      {"profiles_test_connection", {{"draft", draft("deepseek", "anthropic", provider + "/ok")}}},
      {"profiles_google_oauth_login", Json::object()},
      {"launcher_get_preferences", Json::object()},
  };
}

// What a run leaves and answers, with the run's own folder and the profile
// ids made at random written the same way for both runs.
struct Outcome {
  std::string answers;
  int events = 0;
  std::string settings;
  std::vector<std::string> profiles;
};

std::string same_for_both(std::string text, const fs::path& root) {
  const std::string folder = root.string();
  for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
    text.replace(at, folder.size(), "<root>");
  return std::regex_replace(text, std::regex("deepseek-[0-9a-z]{12}"), "deepseek-<id>");
}

Outcome outcome_of(const Session& session, const Json& answers, int events) {
  Outcome out;
  out.answers = same_for_both(answers.dump(2), session.root());
  out.events = events;
  const fs::path settings = common::config::settings_path();
  out.settings = fs::exists(settings) ? same_for_both(hm_test::read_file(settings), session.root()) : "";
  if (fs::is_directory(session.data() / "profiles"))
    for (const auto& entry : fs::directory_iterator(session.data() / "profiles"))
      out.profiles.push_back(
          same_for_both(entry.path().filename().string() + ": " + hm_test::read_file(entry.path()), session.root()));
  std::sort(out.profiles.begin(), out.profiles.end());
  return out;
}

void prepare(const Session& session) {
  common::config::update_settings_json([](Json& document) { document["onboarded"] = true; });
  hm_test::write_file(session.root() / "a-file", "not a folder");
}

TEST(LauncherFromThePage, TheLaunchersCommandsAnswerThePageAsTheProbe) {
  hm_test::HttpServer provider;
  provider.handle("/refused/v1/messages", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.respond(401, std::string(1000, 'e'), "text/plain");
  });
  provider.handle("/ok/v1/messages", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.respond(200, R"({"id":"msg","type":"message","role":"assistant","content":[]})", "application/json");
  });

  Outcome probed;
  {
    Session session;
    prepare(session);
    hm_desktop_probe_test::ProbeProcess probe;
    const Calls calls = calls_for(session.root(), provider.url());
    Json answers = Json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Json answer = probe.call(static_cast<int>(i), calls[i].first, calls[i].second);
      answer.erase("id");
      answers.push_back(std::move(answer));
    }
    EXPECT_EQ(probe.finish(), 0);  // reads what the probe still sends, events among it
    int events = 0;
    for (const auto& event : probe.events())
      if (event["event"] == "launch-config-changed") ++events;
    probed = outcome_of(session, answers, events);
  }

  Session session;
  prepare(session);
  hm_test::PortHolder holder(kServicePort);
  ASSERT_TRUE(holder.held()) << "port " << kServicePort << " is in use";
  DevPage page(page_with_script(kLauncherPageScript));
  Json listed = Json::array();
  for (const auto& [command, args] : calls_for(session.root(), provider.url()))
    listed.push_back(Json::array({command, args}));
  const std::string calls = listed.dump();
  page.server().handle("/calls", [&calls](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.respond(200, calls, "application/json");
  });
  Program program(program_path("hollowmere-desktop-dev"), session.root() / "dev.log");
  page.go();
  const auto reported = page.report();
  ASSERT_TRUE(reported) << program.log();
  const Outcome paged = outcome_of(session, (*reported)["answers"], (*reported)["events"].get<int>());

  EXPECT_EQ(paged.answers, probed.answers);
  // The program also tells the page of the profile and settings files it
  // sees change, which the probe does not watch: at least the probe's.
  EXPECT_GE(paged.events, probed.events);
  EXPECT_EQ(paged.settings, probed.settings);
  EXPECT_EQ(paged.profiles, probed.profiles);
  // The calls did what they say, not merely the same twice.
  EXPECT_NE(paged.answers.find("unknown provider ' deepseek '"), std::string::npos);
  EXPECT_NE(paged.answers.find("anthropic: HTTP 401 Unauthorized at "), std::string::npos);
  EXPECT_NE(paged.answers.find("Google OAuth client is not configured"), std::string::npos);
  std::string names;
  for (const auto& file : paged.profiles) names += file.substr(0, file.find(':')) + " ";
  EXPECT_NE(names.find("b.json "), std::string::npos) << names;
  EXPECT_NE(names.find("deepseek-<id>.json "), std::string::npos) << names;
  EXPECT_GT(probed.events, 0);
}

}  // namespace
}  // namespace hm_desktop_test
