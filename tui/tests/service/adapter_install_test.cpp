// The first message to an agent whose adapter is not installed yet: the
// screen says what is being installed and for how long, and why the install
// failed.

#include "chat_screen.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace hm_tui::test {
namespace {

// A fake of npm's registry that takes five seconds over every answer and
// then has no such package.
constexpr const char* kSlowRegistry = R"(
const server = require("http").createServer((request, response) => {
  setTimeout(() => {
    response.writeHead(404, { "content-type": "application/json" });
    response.end(JSON.stringify({ error: "not found" }));
  }, 5000);
});
server.listen(0, "127.0.0.1", () => console.log("port " + server.address().port));
)";

class AdapterInstall : public ChatScreen {
 protected:
  bool scripted_agents() const override { return false; }
  void prepare() override {
    int out = -1;
    registry_pid_ = hm_test::spawn({hm_test::find_on_path("node")->string(), "-e", kSlowRegistry}, &out);
    std::string line;
    ASSERT_TRUE(hm_test::read_line(out, line, 20000)) << "the registry did not start";
    ::close(out);
    // Before the service starts: its threads read the environment.
    registry_.emplace("HOLLOWMERE_NPM_REGISTRY", ("http://127.0.0.1:" + line.substr(line.find(' ') + 1) + "/").c_str());
  }
  void TearDown() override {
    if (registry_pid_ > 0) {
      ::kill(registry_pid_, SIGTERM);
      hm_test::wait_exit(registry_pid_);
    }
    ChatScreen::TearDown();
    // The service's threads read the environment until it has stopped.
    stop();
    registry_.reset();
  }

  pid_t registry_pid_ = -1;
  std::optional<hm_test::ScopedEnv> registry_;
};

TEST_F(AdapterInstall, TheScreenSaysWhatIsInstalledHowFarAndWhyItFailed) {
  launch("HOLLOWMERE_LAUNCH_TARGET=codex",
         "--base-url http://127.0.0.1:" + std::to_string(port_) + "/hm --token " + service_token());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  say("hello");
  ASSERT_TRUE(tmux_->wait_text("Installing @agentclientprotocol/codex-acp@")) << screen();
  EXPECT_TRUE(tmux_->wait_text(" for codex (")) << screen();
  // The seconds go up while npm waits for the registry.
  const std::regex seconds(R"(for codex \(([0-9]+)s)");
  EXPECT_TRUE(eventually(
      [&] {
        std::smatch m;
        const std::string shown = screen();
        return std::regex_search(shown, m, seconds) && std::stoi(m[1]) >= 2;
      },
      30s))
      << screen();
  ASSERT_TRUE(eventually([&] { return rows_holding("for codex failed after ") == 1; }, 120s)) << screen();
  // Why, as the turn's error, in npm's own words.
  EXPECT_TRUE(eventually([&] { return rows_holding("❌ npm install @agentclientprotocol/codex-acp@") == 1; }))
      << screen();
  EXPECT_GE(rows_holding("npm error 404"), 1) << screen();
  EXPECT_EQ(rows_holding("Installing @agentclientprotocol/codex-acp@"), 1) << "the working line has gone\n" << screen();
}

}  // namespace
}  // namespace hm_tui::test
