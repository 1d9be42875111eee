#pragma once

// A service whose chats come from the test chat plug-in of tests/peers
// (installed as plugins/testchat) and whose host agents are the scripted
// agent, which takes each prompt's text as its script (one step a line).
// What the plug-in read and answered, and what each agent received, are
// read back from their record files.

#include "common/json.hpp"
#include "support/chat_plugin.hpp"
#include "support/scripted_threads.hpp"
#include "support/service.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace hm_test {

std::string first_text(const common::Json& blocks);

// One step of the plug-in's script: a prompt on `chat`.
common::Json prompt_step(const std::string& chat, const std::string& text, const std::string& label, bool async = true);

// What a chat got, as the plug-in read it: the "_hm/..." notifications and
// requests naming the chat, and the answers to the prompts of the chat.
struct ChatLine {
  std::string what;  // the method, or "answer <label>"
  common::Json params;
};

std::vector<std::string> whats(const std::vector<ChatLine>& lines);
// The text of a thread reply's update.
std::string reply_text(const ChatLine& line);

// `Base` is the service fixture (ServiceTest or one built on it).
template <class Base>
class PluginChatTest : public Base {
 protected:
  void SetUp() override {
    if (auto missing = ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    std::filesystem::create_directories(agents_dir());
    agents.emplace(this->supervisor_, agents_dir(), std::vector<std::string>{"--steps-from-prompt"});
  }

  std::filesystem::path agents_dir() const { return this->home() / "agents"; }
  std::filesystem::path plugin_dir() const { return this->data() / "plugins" / "testchat"; }
  std::filesystem::path plugin_state() const { return this->data() / "state/channels/instance-testchat"; }
  std::string release_file(const std::string& name) const { return (agents_dir() / name).string(); }
  void release(const std::string& name) const { write_file(agents_dir() / name, ""); }
  // The text a "textFile" step of the script sends, made whole at once.
  void hand_text(const std::string& name, const std::string& text) const {
    write_file(plugin_state() / (name + ".part"), text);
    std::filesystem::rename(plugin_state() / (name + ".part"), plugin_state() / name);
  }

  server::StartOptions options() {
    server::StartOptions options;
    options.thread_agent_starter = agents->starter();
    return options;
  }

  // The service with the test plug-in playing `script`; `config` adds to the
  // channel's settings.
  void start_with_plugin(const common::Json& script, const common::Json& permissions = common::Json::array(),
                         common::Json config = common::Json::object()) {
    install_test_chat_plugin(plugin_dir());
    config["script"] = script;
    config["permissions"] = permissions;
    write_file(this->data() / "settings.json", common::Json{{"channels", {{"testchat", config}}}}.dump());
    this->start(options());
  }

  std::vector<common::Json> plugin_events() const { return read_json_lines(plugin_state() / "events.jsonl"); }
  bool script_done() const {
    for (const auto& e : plugin_events())
      if (e.value("event", "") == "script_done" || e.value("event", "") == "failed") return true;
    return false;
  }
  void wait_for_script() {
    ASSERT_TRUE(eventually([&] { return script_done(); }, std::chrono::seconds(60)))
        << "the plug-in's script did not end";
    for (const auto& e : plugin_events()) ASSERT_NE(e.value("event", ""), "failed") << e.dump();
  }
  // The answer to the script's prompt `label`, once it came.
  std::optional<common::Json> answer(const std::string& label) const {
    for (const auto& e : plugin_events())
      if (e.value("event", "") == "answer" && e.value("label", "") == label) return e;
    return std::nullopt;
  }
  std::string stop_reason(const std::string& label) const {
    auto got = answer(label);
    if (!got) return "unanswered";
    if (got->contains("error")) return "error " + (*got)["error"].dump();
    return (*got)["result"].value("stopReason", "");
  }

  // In reading order; `labels` are the script's prompts in sending order,
  // whose answers carry the ids that follow the initialize request's.
  std::vector<ChatLine> chat_lines(const std::string& chat, const std::vector<std::string>& labels) const {
    const auto received = read_json_lines(plugin_state() / "received.jsonl");
    std::optional<std::int64_t> initialize_id;
    for (const auto& m : received)
      if (m.contains("result") && m["result"].is_object() && m["result"].contains("protocolVersion"))
        initialize_id = m["id"].template get<std::int64_t>();
    std::vector<ChatLine> lines;
    if (!initialize_id) return lines;
    for (const auto& m : received) {
      if (m.contains("method")) {
        const common::Json params = m.value("params", common::Json::object());
        const common::Json target = params.value("target", common::Json::object());
        if (params.value("chatId", "") == chat || target.value("chatId", "") == chat)
          lines.push_back({m["method"].template get<std::string>(), params});
      } else if (m.contains("id") && m["id"].is_number_integer()) {
        const auto index = m["id"].template get<std::int64_t>() - *initialize_id - 1;
        if (index < 0 || index >= static_cast<std::int64_t>(labels.size())) continue;
        const std::string& label = labels[static_cast<std::size_t>(index)];
        if (label.rfind(chat + ":", 0) == 0) lines.push_back({"answer " + label, m});
      }
    }
    return lines;
  }

  // The records of the n-th agent started (from 0).
  std::vector<common::Json> agent_received(std::size_t n) const {
    std::vector<common::Json> messages;
    for (const auto& line : read_json_lines(agents_dir() / ("agent-" + std::to_string(n + 1) + ".jsonl")))
      if (line.contains("received")) messages.push_back(line["received"]);
    return messages;
  }
  std::vector<std::string> agent_prompts(std::size_t n) const {
    std::vector<std::string> texts;
    for (const auto& m : agent_received(n))
      if (m.value("method", "") == "session/prompt") texts.push_back(first_text(m["params"]["prompt"]));
    return texts;
  }
  bool agent_got(std::size_t n, const std::string& method) const {
    const auto messages = agent_received(n);
    return std::any_of(messages.begin(), messages.end(),
                       [&](const common::Json& m) { return m.value("method", "") == method; });
  }
  // The agent whose first prompt was `text`.
  std::optional<std::size_t> agent_prompted_first_with(const std::string& text) const {
    for (std::size_t n = 0; n < agents->starts(); ++n) {
      const auto prompts = agent_prompts(n);
      if (!prompts.empty() && prompts.front() == text) return n;
    }
    return std::nullopt;
  }

  std::optional<ScriptedAgents> agents;
};

}  // namespace hm_test
