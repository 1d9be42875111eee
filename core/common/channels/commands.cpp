/*
 * Turns a chat line into a command record in two stages: the text is normalised, then compared
 * with the known words from top to bottom, where the first match wins. The order of the tests is
 * therefore part of the grammar. Cancel words go through the same normalising but have a test of
 * their own; the general parser has no case for them and gives Unknown for "/stop", so a caller
 * that wants to honour a cancel has to ask for it separately.
 */
#include "common/channels/commands.hpp"

#include "common/unicode.hpp"

#include <array>

namespace common::channels::prompt::handler {

namespace {

constexpr std::array<std::string_view, 4> kPrefixWords = {"/hm", "/hollowmere", "hm", "hollowmere"};

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// The rest after `word` and one blank, trimmed; nothing when `text` does not
// begin so.
std::optional<std::string> rest_after(std::string_view text, std::string_view word_and_blank) {
  if (!text.starts_with(word_and_blank)) return std::nullopt;
  return trimmed(text.substr(word_and_blank.size()));
}

// Collapsing has to come first: the prefix test wants exactly one plain blank after the word, so a
// line with tabs or double blanks matches only once it reads "hm status".
std::string normalise(std::string_view text) { return canonical_thread_command(collapse_whitespace(text)); }

// "--list" lists, "--switch <x>" switches; anything else is no context
// command.
std::optional<ThreadCommand> context_arguments(ContextKind kind, const std::string& arguments) {
  if (arguments == "--list") return command::Context{kind, std::nullopt};
  // A bare "--switch" does not match, since normalised text has no blank at its end, and so counts
  // as no context command.
  if (auto target = rest_after(arguments, "--switch "); target && !target->empty()) {
    return command::Context{kind, std::move(*target)};
  }
  return std::nullopt;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : unicode::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string canonical_thread_command(std::string_view text) {
  for (std::string_view prefix : kPrefixWords) {
    if (text == prefix) return "/help";
    // The blank must follow at once, so "hmm" is not taken for "hm" plus a rest; the size test
    // keeps the index inside the text.
    if (text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == ' ') {
      std::string rest = trimmed(text.substr(prefix.size() + 1));
      // "hm status" and "hm /status" both become "/status".
      return rest.starts_with('/') ? rest : "/" + rest;
    }
  }
  return std::string(text);
}

bool is_cancel_command(std::string_view text) {
  const std::string cmd = normalise(text);
  return cmd == "/stop" || cmd == "/cancel";
}

std::string agent_command_text(std::string_view text) {
  std::string command = trimmed(text);
  return command.starts_with('/') ? command : "/" + command;
}

std::optional<command::SwitchHost> parse_switch_host(std::string_view arguments) {
  const auto words = unicode::split_white_space(arguments);
  if (words.empty()) return std::nullopt;
  std::string_view agent = words[0];
  std::optional<std::string> profile;
  if (words.size() > 1) profile = std::string(words[1]);
  // "a+b" gives agent a with profile b, "a+b c" gives a with c, and "a+" gives a without a
  // profile. The part from the plus on is cut off the agent even when the second word has supplied
  // the profile.
  if (const auto plus = agent.find('+'); plus != std::string_view::npos) {
    if (!profile) {
      std::string after = trimmed(agent.substr(plus + 1));
      if (!after.empty()) profile = std::move(after);
    }
    agent = agent.substr(0, plus);
  }
  std::string name = trimmed(agent);
  // Reached with text such as "+b", where nothing stands before the plus.
  if (name.empty()) return std::nullopt;
  return command::SwitchHost{std::move(name), std::move(profile)};
}

std::optional<ThreadCommand> parse_thread_command(std::string_view text) {
  const std::string cmd = normalise(text);
  if (cmd.empty() || !cmd.starts_with('/')) return std::nullopt;

  if (cmd == "/new") return command::New{};
  if (cmd == "/close") return command::Close{};
  // Without a code, "/pair" and "/pickup" match nothing further down either and end as Unknown.
  if (auto code = rest_after(cmd, "/pair "); code && !code->empty()) return command::Pair{std::move(*code)};
  if (auto code = rest_after(cmd, "/pickup "); code && !code->empty()) return command::Pickup{std::move(*code)};
  if (cmd == "/help" || cmd == "/commands") return command::Help{};
  if (cmd == "/status") return command::Status{};

  constexpr std::array<std::pair<std::string_view, ContextKind>, 3> kContextWords = {{
      {"/workspace", ContextKind::Workspace},
      {"/profile", ContextKind::Profile},
      {"/session", ContextKind::Session},
  }};
  for (const auto& [word, kind] : kContextWords) {
    if (cmd == word) return command::Context{kind, std::nullopt};
    // The blank added to the word keeps "/sessions" from being read as "/session" with arguments.
    if (auto arguments = rest_after(cmd, std::string(word) + " ")) {
      if (auto parsed = context_arguments(kind, *arguments)) return parsed;
      return command::Unknown{cmd};
    }
  }

  if (cmd == "/agent") return command::Context{ContextKind::Agent, std::nullopt};
  if (auto arguments = rest_after(cmd, "/agent ")) {
    // Asks for the agent's own help, unlike a plain "/help", which gives the Help record.
    if (*arguments == "--help" || *arguments == "help") return command::AgentCommand{"/help"};
    if (auto parsed = context_arguments(ContextKind::Agent, *arguments)) return parsed;
    // What is no context command goes to the agent instead of ending as Unknown: "/agent model x"
    // is passed on as "/model x".
    return command::AgentCommand{agent_command_text(*arguments)};
  }

  if (auto workspace = rest_after(cmd, "/switch workspace "); workspace && !workspace->empty()) {
    return command::SwitchWorkspace{std::move(*workspace)};
  }
  // Must stand before the short form below, which would read "/switch host a" as agent "host" with
  // profile "a".
  if (auto rest = rest_after(cmd, "/switch host ")) {
    if (auto host = parse_switch_host(*rest)) return *host;
  }
  if (auto rest = rest_after(cmd, "/switch ")) {
    // Keeps an unfinished "/switch host" or "/switch workspace" from naming an agent; both end as
    // Unknown.
    if (*rest != "host" && *rest != "workspace") {
      if (auto host = parse_switch_host(*rest)) return *host;
    }
  }
  return command::Unknown{cmd};
}

}  // namespace common::channels::prompt::handler
