#pragma once

// hm-tui chatting in a real terminal (tmux) with the real service, whose
// threads' host agent is the scripted agent of tests/peers (a prompt whose
// lines are steps is its own script; any other prompt answers "Hi there").
// For the frames and requests hm-tui sends, a recording `ws` relay of our
// own stands between the two; it also hands hm-tui frames the service does
// not send, and answers chosen requests with 500.

#include "common/json.hpp"
#include "service_fixture.hpp"
#include "support/process.hpp"
#include "support/scripted_threads.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "tmux.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace hm_tui::test {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

inline std::string tui_binary() {
  const char* dir = std::getenv("HM_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / "hm-tui").string();
}

class ChatScreen : public ServiceTuiTest {
 protected:
  // What the data directory holds before the service first starts.
  virtual Json initial_settings() const { return {{"default_agent", "codex"}}; }
  virtual void prepare() {}
  // False: the threads' agents are the catalog's own, started as the
  // program starts them.
  virtual bool scripted_agents() const { return true; }

  void SetUp() override {
    if (!hm_test::find_on_path("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    // The tmux server starts before the service: forked from this process
    // later, it would keep the service's listening socket open (the socket
    // is not closed on exec), and a restart on the same port would fail.
    tmux_ = std::make_unique<Tmux>(home());
    tmux_->start("keep", 20, 5, "exec sleep 600");
    prepare();
    start_service();
    workspace_ = home() / "project";
    fs::create_directories(workspace_);
  }
  void TearDown() override {
    if (relay_pid_ > 0) {
      ::kill(relay_pid_, SIGTERM);
      hm_test::wait_exit(relay_pid_);
    }
  }

  void start_service(std::optional<std::uint16_t> port = std::nullopt) {
    fs::create_directories(agents_dir());
    if (!agents && scripted_agents())
      agents.emplace(supervisor_, agents_dir(),
                     std::vector<std::string>{"--steps-from-prompt", "--prompt=chunk:Hi there"});
    server::StartOptions options;
    if (agents) options.thread_agent_starter = agents->starter();
    // The route's own agent is the one hm-tui is launched for: the service
    // hosts a new session of a route by its default agent.
    fs::create_directories(data());
    if (!fs::exists(data() / "settings.json")) hm_test::write_file(data() / "settings.json", initial_settings().dump());
    start(std::move(options), port);
  }

  // The relay in front of the service; hm-tui then talks to it.
  std::uint16_t start_relay() {
    // The peers' folder goes as an argument, not through the environment:
    // the service runs in this process, and a setenv now would race its
    // threads' reads of the environment.
    int out = -1;
    relay_pid_ = hm_test::spawn(
        {hm_test::find_on_path("node")->string(), hm_test::source_path("tui/tests/service/chat_relay.mjs").string(),
         "--peers=" + hm_test::source_path("tests/peers").string(), "--service=" + std::to_string(port_),
         "--record=" + relay_record().string(), "--inject=" + (home() / "inject.jsonl").string(),
         "--faults=" + relay_faults().string(), "--holds=" + relay_holds().string()},
        &out);
    std::string line;
    EXPECT_TRUE(hm_test::read_line(out, line, 20000)) << "the relay did not start";
    ::close(out);
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
  }
  fs::path relay_record() const { return home() / "relay.jsonl"; }
  // Lines "METHOD /hm/api/..." the relay answers with 500 while they stand.
  fs::path relay_faults() const { return home() / "faults.txt"; }
  // Lines "METHOD /hm/api/..." the relay takes and never answers.
  fs::path relay_holds() const { return home() / "holds.txt"; }
  void hold(const std::string& line) const { std::ofstream(relay_holds(), std::ios::app) << line << "\n"; }
  std::string relay_args(std::uint16_t relay) const {
    return "--base-url http://127.0.0.1:" + std::to_string(relay) + "/hm --token " + service_token();
  }
  void inject(const std::string& frame) const {
    std::ofstream(home() / "inject.jsonl", std::ios::app) << frame << "\n";
  }
  // The frames hm-tui sent through the relay, of `type`.
  std::vector<Json> relayed(const std::string& type) const { return record_lines("type", type); }
  // The relay's own lines: "http" requests, socket "open"s.
  std::vector<Json> recorded(const std::string& event) const { return record_lines("event", event); }
  std::vector<Json> record_lines(const std::string& key, const std::string& value) const {
    std::vector<Json> out;
    for (Json& frame : hm_test::read_json_lines(relay_record()))
      if (frame.is_object() && frame.value(key, "") == value) out.push_back(std::move(frame));
    return out;
  }

  void launch(const std::string& env, const std::string& args = "") {
    const std::string command = "cd " + shell_quote(workspace_.string()) + " && " + env + " " +
                                shell_quote(tui_binary()) + " " + args + "; echo \"EXIT:$?\"; exec sleep 600";
    tmux_->start("tui", 100, 30, command);
  }

  fs::path agents_dir() const { return home() / "agents"; }
  // What the n-th agent (from 0) was sent, of `method`.
  std::vector<Json> agent_got(std::size_t n, const std::string& method) const {
    std::vector<Json> found;
    if (agents->starts() <= n) return found;
    for (const auto& line : agents->record(n))
      if (line.contains("received") && line["received"].value("method", "") == method)
        found.push_back(line["received"]);
    return found;
  }
  std::vector<Json> agent_events(std::size_t n, const std::string& name) const {
    std::vector<Json> found;
    if (agents->starts() <= n) return found;
    for (const auto& line : agents->record(n))
      if (line.value("event", "") == name) found.push_back(line);
    return found;
  }
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) const {
    return hm_test::eventually(condition, limit, 20ms);
  }

  std::string screen() const {
    std::string out;
    for (const auto& row : tmux_->rows()) out += row + "\n";
    return out;
  }
  int rows_holding(const std::string& needle) const {
    int n = 0;
    for (const auto& r : tmux_->rows()) n += r.find(needle) != std::string::npos;
    return n;
  }
  // Typed, then Enter.
  void say(const std::string& text) const {
    tmux_->type(text);
    tmux_->keys({"Enter"});
  }
  // Lines pasted as one message, then Enter.
  void script(const std::string& lines) const {
    tmux_->paste(lines);
    tmux_->keys({"Enter"});
  }

  std::unique_ptr<Tmux> tmux_;
  fs::path workspace_;
  pid_t relay_pid_ = -1;
  std::optional<hm_test::ScriptedAgents> agents;
};

}  // namespace hm_tui::test
