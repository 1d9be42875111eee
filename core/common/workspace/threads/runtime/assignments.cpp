#include "common/workspace/threads/runtime/assignments.hpp"

#include "common/unicode.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace common::workspace::threads::runtime {

using process::json_rpc::RpcError;
using store::model::ThreadAgent;

namespace {

constexpr std::string_view kProtocol = "hm-agent-protocol";
constexpr std::string_view kOpen = "<hm-agent-protocol>";
constexpr std::string_view kClose = "</hm-agent-protocol>";

std::string joined(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    if (!std::exchange(first, false)) out += '\n';
    out += line;
  }
  return out;
}

// Characters, not bytes: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

Failure invalid(std::string message) { return failure(RpcError(-32602, std::move(message))); }

Json assignment_object(const ThreadAgent& agent) {
  Json context = Json::object();
  context["name"] = agent.name;
  context["branch"] = agent.branch;
  context["worktree"] = agent.worktree;
  Json assignment = Json::object();
  assignment["protocol"] = kProtocol;
  assignment["kind"] = "assignment";
  assignment["turn_id"] = agent.turn_id.text();
  assignment["to_agent_id"] = agent.id.text();
  assignment["task"] = agent.task.value_or("");
  assignment["context"] = std::move(context);
  return assignment;
}

}  // namespace

Json subagent_report_schema(const ThreadAgent& agent) {
  Json report = Json::object();
  report["protocol"] = kProtocol;
  report["kind"] = "report";
  report["turn_id"] = agent.turn_id.text();
  report["from_agent_id"] = agent.id.text();
  report["status"] = "completed";
  report["summary"] = "One or two sentences describing the outcome.";
  report["files_changed"] = Json::array({"relative/path.rs"});
  report["tests"] = Json::array({"cargo test --manifest-path path/Cargo.toml"});
  report["notes"] = Json::array({"Important caveats, blockers, or follow-up needed."});
  return report;
}

std::string subagent_assignment_prompt(const ThreadAgent& agent) {
  return subagent_assignment_prompt_from_value(agent, assignment_object(agent));
}

std::string subagent_assignment_prompt_from_value(const ThreadAgent& agent, const Json& assignment) {
  const std::string name_line = "You are a Hollowmere subagent named " + agent.name + ".";
  const std::string report = json::pretty(subagent_report_schema(agent));
  const std::string body = json::pretty(assignment);
  return joined({name_line, "Work only inside your current git worktree. Do not merge branches or clean up worktrees.",
                 "Complete the assignment independently. You may stream progress and tool output normally.",
                 "When the assignment is complete, end your final assistant content with exactly one "
                 "`hm-agent-protocol` report envelope. Do not put any prose after that envelope.",
                 "The JSON inside the final report must match this report shape:", kOpen, report, kClose, "", kOpen,
                 body, kClose});
}

std::string subagent_report_repair_prompt(const ThreadAgent& agent, std::string_view reason) {
  const std::string reason_line = "Reason: " + std::string(unicode::trim(reason));
  const std::string report = json::pretty(subagent_report_schema(agent));
  return joined({"Your previous response could not be accepted as a Hollowmere subagent report.", reason_line, "",
                 "Do not continue task work. Emit exactly one final `hm-agent-protocol` report envelope now. Do not "
                 "put any prose before or after the envelope.",
                 "The JSON inside the final report must match this report shape:", kOpen, report, kClose});
}

std::string subagent_system_prompt(const ThreadAgent& agent) {
  return "You are a Hollowmere subagent named " + agent.name +
         ". Work only inside your assigned git worktree. Treat host assignments wrapped in <hm-agent-protocol> as "
         "control messages. You may stream ordinary progress messages for the web UI, but control/report data must "
         "be wrapped in <hm-agent-protocol>. Your completion report envelope must be the final content you emit, "
         "with no prose after it. Do not merge branches or clean up worktrees; the host reviews and merges results.";
}

Json subagent_new_session_request(const ThreadAgent& agent) {
  const std::string system_prompt = subagent_system_prompt(agent);
  Json hollowmere = Json::object();
  hollowmere["role"] = "subagent";
  hollowmere["system_prompt"] = system_prompt;
  hollowmere["turn_id"] = agent.turn_id.text();
  hollowmere["subagent_id"] = agent.id.text();
  hollowmere["subagent_name"] = agent.name;
  Json meta = Json::object();
  meta["systemPrompt"] = system_prompt;
  meta["hollowmere"] = std::move(hollowmere);
  Json request = Json::object();
  request["cwd"] = agent.worktree;
  request["mcpServers"] = Json::array();
  request["_meta"] = std::move(meta);
  return request;
}

Result<void> require_assignment_field(const Json& assignment, std::string_view key, std::string_view expected) {
  const std::string name(key);
  auto found = assignment.find(name);
  if (found == assignment.end() || !found->is_string()) return invalid("assignment `" + name + "` must be a string");
  const auto& text = found->get_ref<const std::string&>();
  if (text != expected)
    return invalid("assignment `" + name + "` expected `" + std::string(expected) + "`, got `" + text + "`");
  return Result<void>::success();
}

Result<void> validate_subagent_assignment(const ThreadAgent& agent, const store::model::ThreadAgentId& to_agent_id,
                                          const Json& assignment) {
  if (!assignment.is_object()) return invalid("assignment must be a JSON object");
  const std::array<std::pair<std::string_view, std::string_view>, 4> fields{{
      {"protocol", kProtocol},
      {"kind", "assignment"},
      {"turn_id", agent.turn_id.text()},
      {"to_agent_id", to_agent_id.text()},
  }};
  for (const auto& [key, expected] : fields)
    if (auto checked = require_assignment_field(assignment, key, expected); !checked) return checked;
  auto task = assignment.find("task");
  std::string_view trimmed;
  if (task != assignment.end() && task->is_string()) trimmed = unicode::trim(task->get_ref<const std::string&>());
  if (trimmed.empty()) return invalid("assignment `task` must be a non-empty string");
  if (scalar_count(trimmed) > kMaxAssignmentTaskChars) return invalid("assignment `task` is too large");
  return Result<void>::success();
}

}  // namespace common::workspace::threads::runtime
