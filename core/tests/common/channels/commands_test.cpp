#include "common/channels/commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace common::channels::prompt::handler {
namespace {

namespace cmd = common::channels::prompt::handler::command;

struct CommandCase {
  std::string text;
  std::optional<ThreadCommand> expected;
};

TEST(ThreadCommandGrammar, ParsesEachFormAsItsCommand) {
  const CommandCase cases[] = {
      {"/new", cmd::New{}},
      {"/close", cmd::Close{}},
      {"/pair   \n ab12", cmd::Pair{"ab12"}},
      {"/pair code with blanks", cmd::Pair{"code with blanks"}},
      {"/pickup K7QX", cmd::Pickup{"K7QX"}},
      {"/pair", cmd::Unknown{"/pair"}},
      {"/pickup ", cmd::Unknown{"/pickup"}},
      {"/help", cmd::Help{}},
      {"/commands", cmd::Help{}},
      {"/hm", cmd::Help{}},
      {"hollowmere", cmd::Help{}},
      {"/status", cmd::Status{}},
      {"/hollowmere status", cmd::Status{}},
      {"hm /status", cmd::Status{}},
      {"/hmstatus", cmd::Unknown{"/hmstatus"}},
      {"/STATUS", cmd::Unknown{"/STATUS"}},
      {"/workspace", cmd::Context{ContextKind::Workspace, std::nullopt}},
      {"/workspace --list", cmd::Context{ContextKind::Workspace, std::nullopt}},
      {"/workspace --switch", cmd::Unknown{"/workspace --switch"}},
      {"/workspace other", cmd::Unknown{"/workspace other"}},
      {"/profile --switch two words", cmd::Context{ContextKind::Profile, "two words"}},
      {"/session --switch 0199abcd", cmd::Context{ContextKind::Session, "0199abcd"}},
      {"/agent", cmd::Context{ContextKind::Agent, std::nullopt}},
      {"hm /agent --list", cmd::Context{ContextKind::Agent, std::nullopt}},
      {"/agent --switch codex", cmd::Context{ContextKind::Agent, "codex"}},
      {"/agent --help", cmd::AgentCommand{"/help"}},
      {"/agent help", cmd::AgentCommand{"/help"}},
      {"/agent compact", cmd::AgentCommand{"/compact"}},
      {"/agent /compact now", cmd::AgentCommand{"/compact now"}},
      {"/switch workspace general", cmd::SwitchWorkspace{"general"}},
      {"/switch workspace", cmd::Unknown{"/switch workspace"}},
      {"/switch host", cmd::Unknown{"/switch host"}},
      {"/switch host codex", cmd::SwitchHost{"codex", std::nullopt}},
      {"/switch codex", cmd::SwitchHost{"codex", std::nullopt}},
      {"/switch codex work", cmd::SwitchHost{"codex", "work"}},
      {"/switch codex+work", cmd::SwitchHost{"codex", "work"}},
      {"/switch codex+work other", cmd::SwitchHost{"codex", "other"}},
      {"/switch codex+", cmd::SwitchHost{"codex", std::nullopt}},
      {"/switch +work", cmd::Unknown{"/switch +work"}},
      {"/stop", cmd::Unknown{"/stop"}},
      {"hm nonsense here", cmd::Unknown{"/nonsense here"}},
      {"hmm status", std::nullopt},
      {"hello /status", std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_thread_command(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ThreadCommandGrammar, UnicodeWhiteSpaceCountsAsOneBlank) {
  // U+3000 (ideographic space) and U+00A0 between the words.
  EXPECT_EQ(parse_thread_command("/pair\xe3\x80\x80\xc2\xa0X1"), ThreadCommand(cmd::Pair{"X1"}));
  EXPECT_EQ(collapse_whitespace("  a \t b\n\nc  "), "a b c");
}

TEST(ThreadCommandGrammar, CancelIsExactlyStopOrCancelAfterNormalising) {
  const std::pair<std::string, bool> cases[] = {
      {"/stop", true},      {"/cancel", true},
      {"hm stop", true},    {"/hollowmere /cancel", true},
      {"  /stop \n", true}, {"/Stop", false},
      {"/stop now", false}, {"stop", false},
      {"/hmstop", false},   {"hollowmere cancel", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_cancel_command(text), expected) << text;
}

}  // namespace

}  // namespace common::channels::prompt::handler
