#pragma once

// Everything the system says to a subagent in words, and the check of an
// assignment the host agent sends it. Fixed templates filled from one
// subagent record; nothing here waits, locks or writes.
//
// Assignments and reports travel inside the multi-agent envelope, a JSON
// object between "<hm-agent-protocol>" and "</hm-agent-protocol>"; parsing
// the envelope out of an agent's message is the chat side's business.

#include "common/json.hpp"
#include "common/process/json_rpc.hpp"
#include "common/result.hpp"
#include "common/workspace/threads/store/model.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace common::workspace::threads::runtime {

// The longest task an assignment may carry, in Unicode scalar values after trimming.
inline constexpr std::size_t kMaxAssignmentTaskChars = 24000;

// The example report shown to the subagent, with its own turn and agent ids.
Json subagent_report_schema(const store::model::ThreadAgent& agent);

// The prompt of an assignment built from the record itself.
std::string subagent_assignment_prompt(const store::model::ThreadAgent& agent);
// The prompt around an assignment object as it came (the host's own, checked).
std::string subagent_assignment_prompt_from_value(const store::model::ThreadAgent& agent, const Json& assignment);
// Asks again for the report alone; `reason` is trimmed.
std::string subagent_report_repair_prompt(const store::model::ThreadAgent& agent, std::string_view reason);
// The one-line system prompt of a subagent's session.
std::string subagent_system_prompt(const store::model::ThreadAgent& agent);
// The params of the subagent's "session/new": its worktree, no MCP servers of
// its own (the agent adds the built-in one), the system prompt in "_meta".
Json subagent_new_session_request(const store::model::ThreadAgent& agent);

// Errors are -32602. `to_agent_id` is the id the host addressed.
Result<void> validate_subagent_assignment(const store::model::ThreadAgent& agent,
                                          const store::model::ThreadAgentId& to_agent_id, const Json& assignment);
// One text member that must equal `expected` byte for byte.
Result<void> require_assignment_field(const Json& assignment, std::string_view key, std::string_view expected);

}  // namespace common::workspace::threads::runtime
