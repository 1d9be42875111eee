/*
 * Builds the plain-text answers of the status and listing commands from thread state, workspace
 * records, the configuration and the agent and profile catalogs. A formatter fills a local Lines
 * object with a heading and its entries, then takes the joined text at the end. The listings mark
 * the entry in use with "* " and the others with "- ", and close with a hint naming the command
 * that switches; an empty workspace or session list stops at "(none)" without the hint.
 */
#include "common/channels/prompt/command_texts.hpp"

#include "common/config/store.hpp"
#include "common/profiles.hpp"
#include "common/profiles/connections.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

namespace common::channels::prompt::handler {

namespace {

constexpr std::string_view kDot = " \u00b7 ";

// A path's native bytes need not be valid UTF-8, so they are converted before they join a message.
std::string lossy(const std::filesystem::path& path) { return unicode::from_utf8_lossy(path.native()); }

// The lines joined, without a line feed after the last.
class Lines {
 public:
  void add(std::string line) {
    // The line feed goes in front of a line, and only when text is there already: "a" then "b"
    // gives "a\nb". An empty line added first would therefore leave no trace.
    if (!text_.empty()) text_ += '\n';
    text_ += line;
  }
  // With current set, the parts "w1" and "Home" give "* w1 · Home". An empty part still gets its
  // separator. The parts are views, so the strings behind them must live until the call returns;
  // temporaries in the caller's argument list do.
  void item(bool current, std::initializer_list<std::string_view> parts) {
    std::string line = current ? "* " : "- ";
    bool first = true;
    for (auto part : parts) {
      if (!first) line += kDot;
      line += part;
      first = false;
    }
    add(std::move(line));
  }
  // Moves the text out, so this comes last on a Lines object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string format_status(const workspace::threads::runtime::ThreadRuntimeState& state) {
  Lines lines;
  lines.add("Status:");
  lines.add("Workspace: " + state.workspace_id.text() + std::string(kDot) + lossy(state.cwd));
  lines.add("Thread: " + state.thread_id.text());
  lines.add("Agent: " + state.host_binding.agent_id);
  lines.add("Profile: " + state.host_binding.profile_id.value_or("direct"));
  lines.add("Session: " + state.session_id.value_or("(not started)"));
  return lines.take();
}

std::string format_workspace_list(std::span<const workspace::registry::WorkspaceRecord> workspaces,
                                  std::string_view current_workspace_id) {
  Lines lines;
  lines.add("Workspaces:");
  if (workspaces.empty()) {
    lines.add("(none)");
    return lines.take();
  }
  for (const auto& workspace : workspaces)
    lines.item(workspace.id.text() == current_workspace_id,
               {workspace.id.text(), workspace.name, lossy(workspace.cwd)});
  lines.add("Switch with /workspace --switch <workspace_id>.");
  return lines.take();
}

std::string format_agent_list(std::string_view current_agent_id) {
  const auto config = config::ensure_loaded();
  // A copy, because the fallback below appends to it.
  std::vector<std::string> ids = config->enabled_agents;
  if (ids.empty())
    for (const auto& agent : resources::kAgents.get()) ids.push_back(agent.id);
  return format_agent_list(current_agent_id, ids);
}

std::string format_agent_list(std::string_view current_agent_id, std::span<const std::string> agent_ids) {
  Lines lines;
  lines.add("Agents:");
  for (const auto& id : agent_ids) {
    // An id the catalog does not know yields null; the id then stands in for the display name, as
    // in "- foo · foo".
    const auto* agent = resources::agent_by_id(id);
    lines.item(id == current_agent_id, {id, agent ? agent->display_name : id});
  }
  lines.add("Switch with /agent --switch <agent_id>.");
  return lines.take();
}

std::string format_profile_list(const workspace::threads::runtime::ThreadRuntimeState& state) {
  // When the thread's profile id is not among the stored profiles, no line gets the "* " mark.
  const std::string current = state.host_binding.profile_id.value_or("direct");
  const std::string& agent_id = state.host_binding.agent_id;
  Lines lines;
  lines.add("Profiles for " + agent_id + ":");
  lines.item(current == "direct", {"direct", "Launch without Hollowmere profile"});
  for (const auto& profile : profiles::ordered_profiles()) {
    // Put together by hand instead of through item(), so that the incompatible mark can still be
    // appended to the finished line.
    std::string line = (profile.id == current ? "* " : "- ") + profile.id + std::string(kDot) + profile.label +
                       std::string(kDot) + profile.provider;
    if (!profiles::connections::resolve_profile_agent_route(profile, agent_id)) line += " \u00b7 incompatible";
    lines.add(std::move(line));
  }
  lines.add("Switch with /profile --switch <profile_id>.");
  return lines.take();
}

std::string format_session_list(const workspace::threads::runtime::ThreadRuntimeState& state,
                                std::span<const ResumableSession> sessions) {
  Lines lines;
  lines.add("Sessions in " + lossy(state.cwd) + ":");
  if (sessions.empty()) {
    lines.add("(none)");
    return lines.take();
  }
  for (const auto& [agent_id, session] : sessions) {
    // Only the display is shortened; the comparison below uses the full session id. The short form
    // is held as a string because the agent id may be appended, as in "abc [other]".
    std::string shown(workspace::manager::short_id(session.session_id));
    if (agent_id != state.host_binding.agent_id) shown += " [" + agent_id + "]";
    // A thread without a session matches no entry, since an empty optional never equals a string.
    // A missing title leaves its place empty between two separators, and the update time is
    // printed as the bare number.
    lines.item(state.session_id == session.session_id,
               {shown, session.title.value_or(""), "updated " + std::to_string(session.updated_at)});
  }
  lines.add("Switch with /session --switch <session_id>.");
  return lines.take();
}

}  // namespace common::channels::prompt::handler
