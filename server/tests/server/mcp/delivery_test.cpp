// A file the host agent sends in the middle of its turn reaches the chat of
// that turn: the host is the scripted agent calling the tool over its link,
// the chat is the test chat plug-in of tests/peers running as a channel.

#include "common/json.hpp"
#include "link_fixture.hpp"
#include "support/chat_plugin.hpp"
#include "support/scripted_threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

// Follows one file from the host agent's tool call to the chat plug-in. SetUp() installs the
// plug-in and its settings before the test starts the service; the scripted agent then makes the
// call stored in a file when it is prompted. The plug-in logs what it sees as JSON lines under
// plugin_state(), which lines() reads and resource_links() narrows to replies carrying a link.
// Both reread the files at each call, so they can be polled.
class McpDelivery : public hm_test::McpLinkTest {
 protected:
  void SetUp() override {
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    hm_test::install_test_chat_plugin(data() / "plugins" / "testchat");
    // An empty object is enough to configure the channel. It has to be on disk before
    // start_with_steps, which the test calls after SetUp.
    hm_test::write_file(data() / "settings.json", Json{{"channels", {{"testchat", Json::object()}}}}.dump());
  }

  fs::path plugin_state() const { return data() / "state/channels/instance-testchat"; }
  // A file the plug-in has not created yet gives no lines and no error, which lets a caller poll
  // for it from the start.
  std::vector<Json> lines(const std::string& name) const {
    std::vector<Json> out;
    std::ifstream in(plugin_state() / name);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // The thread replies the plug-in read whose update carries a resource link.
  std::vector<Json> resource_links() const {
    std::vector<Json> out;
    for (auto& line : lines("received.jsonl")) {
      // Extension notifications go out with their leading underscore.
      if (line.value("method", "") != "_hm/thread_reply") continue;
      const Json& reply = line["params"]["reply"];
      const Json notification = reply["payload"].value("notification", Json::object());
      // The notification may be the empty default from above, so update is looked for before it is
      // indexed.
      if (notification.contains("update") && notification["update"]["content"].value("type", "") == "resource_link")
        out.push_back(line["params"]);
    }
    return out;
  }
};

TEST_F(McpDelivery, HostSendsAFileMidTurnAndTheChatGetsOneLinkToAPrivateCopy) {
  const fs::path call_file = home() / "call.json";
  // The tool call must name the thread, whose id exists only once the service runs. The agent is
  // therefore given the path of a file now, and the file is written later, before the prompt.
  start_with_steps("mcp-call:@" + call_file.string());
  // The plug-in must have initialised before the prompt, so that a slow start is not taken for a
  // lost delivery.
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        for (auto& e : lines("events.jsonl"))
          if (e.value("event", "") == "initialized") return true;
        return false;
      },
      20s))
      << "the plug-in never started";

  const fs::path workspace = home() / "project";
  auto runtime = new_thread(workspace);
  fs::create_directories(workspace / "sub");
  hm_test::write_file(workspace / "sub" / "report.txt", "report body");
  const std::string thread_id = runtime->thread_snapshot().id.text();
  hm_test::write_file(
      call_file,
      Json{{"method", "tools/call"},
           {"params",
            {{"name", "hm_mcp_send_file"}, {"arguments", {{"thread_id", thread_id}, {"file", "sub/report.txt"}}}}}}
          .dump());
  // The chat is named only here, as the target of the prompt. The tool's arguments hold just the
  // thread and the file, so the delivery has to find the chat from the turn.
  const auto route = common::routing::RouteKey::make("testchat", "chat-1");
  prompt(runtime, common::routing::ChannelTarget{route, "m-7"});

  auto calls = mcp_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The answer says queued, not delivered, which is why the link is polled for afterwards.
  EXPECT_EQ(calls[0]["result"]["content"][0]["text"],
            "Queued `report.txt` for delivery to the current Hollowmere conversation.")
      << calls[0].dump();

  ASSERT_TRUE(hm_test::eventually([&] { return !resource_links().empty(); }, 10s)) << "no link reached the chat";
  const auto links = resource_links();
  ASSERT_EQ(links.size(), 1u);
  const Json& reply = links[0]["reply"];
  EXPECT_EQ(reply["threadId"], thread_id);
  const Json& notification = reply["payload"]["notification"];
  EXPECT_EQ(notification["sessionId"], runtime->state().session_id.value());
  const Json& link = notification["update"]["content"];
  EXPECT_EQ(link["name"], "report.txt");
  // "report body" is 6 + 1 + 4 = 11 bytes.
  EXPECT_EQ(link["size"], 11);
  const std::string uri = link["uri"];
  ASSERT_TRUE(uri.starts_with("file://")) << uri;
  const fs::path copy = uri.substr(7);
  EXPECT_TRUE(copy.string().starts_with((data() / ".cache" / "web-uploads").string())) << copy;
  EXPECT_NE(fs::canonical(copy), fs::canonical(workspace / "sub" / "report.txt"));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
  // The mask leaves out the file type bits; 0600 lets the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The copy is what was sent, whatever happens to the original later.
  hm_test::write_file(workspace / "sub" / "report.txt", "changed");
  // The original already reads "changed" here, so the old text can only come from a separate copy.
  std::ifstream in(copy);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "report body");
}

}  // namespace
