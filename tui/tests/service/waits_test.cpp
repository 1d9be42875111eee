// hm-tui in a real terminal (tmux) while the service takes requests and
// never answers them (the recording relay holds them): the screen is drawn,
// keys work and the status row says what is awaited; and a start in a
// project folder, which the chat then works in.

#include "chat_screen.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace hm_tui::test {
namespace {

TEST_F(ChatScreen, AServiceThatNeverAnswersHoldsNeitherTheScreenNorTheKeys) {
  hold("GET /hm/api/launcher/preferences");
  hold("GET /hm/api/service/info");
  const std::uint16_t relay = start_relay();
  launch("", relay_args(relay));
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  EXPECT_TRUE(tmux_->wait_text("waiting for the service: launcher preferences")) << screen();
  tmux_->type("still typing");
  EXPECT_TRUE(tmux_->wait_text("› still typing")) << screen();
  tmux_->keys({"C-u"});

  // A popup opens on what is known while its lists are asked for; the keys
  // still leave it.
  say("/status");
  ASSERT_TRUE(tmux_->wait_text("runtime status")) << screen();
  EXPECT_TRUE(tmux_->wait_text("waiting for the service: launcher preferences (and 1 more)")) << screen();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("runtime status") == 0; })) << screen();
  // Asked again while the first waits its turn: still one more, not three.
  // (A line equal to the last one within 800 ms is a double press, dropped.)
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(900ms);
    say("/status");
    ASSERT_TRUE(tmux_->wait_text("runtime status")) << screen();
    tmux_->keys({"Escape"});
    ASSERT_TRUE(eventually([&] { return rows_holding("runtime status") == 0; })) << screen();
  }
  EXPECT_EQ(rows_holding("waiting for the service: launcher preferences (and 1 more)"), 1) << screen();
  tmux_->type("and more");
  EXPECT_TRUE(tmux_->wait_text("› and more")) << screen();

  tmux_->keys({"C-c"});
  tmux_->keys({"C-c"});
  EXPECT_TRUE(tmux_->wait_text("EXIT:0")) << screen();
}

TEST_F(ChatScreen, StartedInAProjectFolderTheChatWorksThere) {
  const std::uint16_t relay = start_relay();
  launch("", relay_args(relay));
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  EXPECT_TRUE(tmux_->wait_text("workspace " + workspace_.string())) << screen();
  say("hello");
  ASSERT_TRUE(eventually([&] { return !relayed("message").empty(); })) << screen();
  EXPECT_EQ(relayed("message").front()["sessionWorkspace"], workspace_.string());
  ASSERT_TRUE(tmux_->wait_text("• Hi there")) << screen();
  ASSERT_TRUE(eventually([&] { return !agent_got(0, "session/new").empty(); })) << screen();
  EXPECT_EQ(agent_got(0, "session/new").front()["params"]["cwd"], workspace_.string());
}

}  // namespace
}  // namespace hm_tui::test
