#pragma once

// The chat commands users type as ordinary messages. Platforms that cannot
// send a leading "/" write a prefix word first ("hm status"). Text in,
// record out, no state: the plug-in side spots a cancel with it before any
// conversation code runs.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace common::channels::prompt::handler {

enum class ContextKind { Workspace, Agent, Profile, Session };

namespace command {
struct New {
  bool operator==(const New&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Pair {
  std::string code;
  bool operator==(const Pair&) const = default;
};
struct Pickup {
  std::string code;
  bool operator==(const Pickup&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
// Lists the kind's choices, or switches to `switch_to`.
struct Context {
  ContextKind kind = ContextKind::Workspace;
  std::optional<std::string> switch_to;
  bool operator==(const Context&) const = default;
};
struct SwitchWorkspace {
  std::string workspace_id;
  bool operator==(const SwitchWorkspace&) const = default;
};
struct SwitchHost {
  std::string agent;
  std::optional<std::string> profile;
  bool operator==(const SwitchHost&) const = default;
};
// A command for the agent itself; the text always begins with "/".
struct AgentCommand {
  std::string text;
  bool operator==(const AgentCommand&) const = default;
};
struct Help {
  bool operator==(const Help&) const = default;
};
// Any other text that begins with "/", normalised.
struct Unknown {
  std::string text;
  bool operator==(const Unknown&) const = default;
};
}  // namespace command

using ThreadCommand =
    std::variant<command::New, command::Close, command::Pair, command::Pickup, command::Status, command::Context,
                 command::SwitchWorkspace, command::SwitchHost, command::AgentCommand, command::Help, command::Unknown>;

// The runs of white space (Unicode) as one blank, none at either end.
std::string collapse_whitespace(std::string_view text);
// "/hm", "/hollowmere", "hm" or "hollowmere" and a blank before the command
// are dropped (a bare prefix word is "/help"); case matters.
std::string canonical_thread_command(std::string_view text);
// Nothing when the text is not a command.
std::optional<ThreadCommand> parse_thread_command(std::string_view text);
// Exactly "/stop" or "/cancel" once normalised.
bool is_cancel_command(std::string_view text);
// "agent", "agent profile", "agent+profile"; a second word wins over "+".
std::optional<command::SwitchHost> parse_switch_host(std::string_view arguments);
// Trimmed, with "/" put in front when missing.
std::string agent_command_text(std::string_view text);

}  // namespace common::channels::prompt::handler
