/*
 * Answers two tool calls: one prepares and launches a turn of parallel subagents, the other waits
 * for them and reports their records. The first checks the arguments, has the worktrees made,
 * records the turn on the thread, announces it on the thread's routes and only then starts the
 * agents. Nothing is kept here between the two calls: the waiter finds the turn again through the
 * thread runtime's state. Malformed arguments are thrown as Invalid inside the readers and
 * answered as invalid-params errors, while most later refusals go back as tool error text.
 */
#include "server/mcp/subagents.hpp"

#include "common/channels/manager.hpp"
#include "common/channels/subagent_handler/handler.hpp"
#include "common/clock.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/mcp/jsonrpc.hpp"
#include "server/mcp/subagent_worktrees.hpp"
#include "server/mcp/tools.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace server::mcp::subagents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sh = common::channels::subagent_handler;
namespace tr = common::workspace::threads::runtime;
namespace worktrees = subagent_worktrees;
using common::routing::RouteKey;
using common::workspace::threads::store::model::ThreadAgentStatus;
using jsonrpc::jsonrpc_err;
using jsonrpc::kInvalidParams;
using jsonrpc::mcp_error_text;
using jsonrpc::mcp_text;

namespace {

// A reader's complaint, shown after "Invalid arguments: ".
struct Invalid {
  // Thrown only by the argument readers and caught in the two tool functions, which add the
  // prefix.
  std::string message;
};

// The fields of a record given as an object (by name, `aliases` too) or as
// an array (by position); `record` names it in the reader's messages.
class Fields {
 public:
  // The order of `names` is the contract: a field's index here is also its place in the array
  // form, so inserting a name in the middle shifts the meaning of positional input.
  Fields(const Json& value, std::string record, std::vector<std::string> names)
      : value_(value), record_(std::move(record)), names_(std::move(names)) {
    if (value_.is_array()) {
      // A short array is accepted and its missing tail counts as absent, so four elements out of
      // five names pass here. An empty array or one with more elements than names is refused.
      if (value_.empty() || value_.size() > names_.size())
        throw Invalid{"invalid length " + std::to_string(value_.size()) + ", expected " + record_ + " with " +
                      std::to_string(names_.size()) + " elements"};
    } else if (!value_.is_object()) {
      throw Invalid{"invalid type: expected " + record_};
    }
  }

  // Returns a pointer into the caller's value, or null when the field is absent or JSON null;
  // callers therefore treat both cases alike. Aliases apply to the object form only.
  const Json* get(std::size_t index, std::initializer_list<const char*> aliases = {}) const {
    if (value_.is_array()) {
      if (index >= value_.size() || value_[index].is_null()) return nullptr;
      return &value_[index];
    }
    const Json* found = nullptr;
    std::vector<std::string> keys{names_[index]};
    for (const char* alias : aliases) keys.emplace_back(alias);
    for (const auto& key : keys) {
      auto it = value_.find(key);
      if (it == value_.end()) continue;
      // Two spellings of one field are refused rather than one silently winning: {"agent_kind":
      // "a", "kind": "b"} fails with the duplicate named as `agent_kind`.
      if (found) throw Invalid{"duplicate field `" + names_[index] + "`"};
      if (!it->is_null()) found = &*it;
    }
    return found;
  }
  // Required means present and not null; an empty string passes here, so emptiness has to be
  // checked by the caller.
  std::string text(std::size_t index, std::initializer_list<const char*> aliases = {}) const {
    auto given = optional_text(index, aliases);
    if (!given) throw Invalid{"missing field `" + names_[index] + "`"};
    return *given;
  }
  std::optional<std::string> optional_text(std::size_t index, std::initializer_list<const char*> aliases = {}) const {
    const Json* value = get(index, aliases);
    if (!value) return std::nullopt;
    // Numbers and booleans are not converted to text; the offending value is quoted in the
    // message.
    if (!value->is_string())
      throw Invalid{"invalid type: " + value->dump() + ", expected a string for `" + names_[index] + "`"};
    return value->get<std::string>();
  }
  const std::string& name(std::size_t index) const { return names_[index]; }

 private:
  // Held by reference, so the JSON value must outlive this reader and every pointer obtained from
  // get().
  const Json& value_;
  std::string record_;
  std::vector<std::string> names_;
};

struct InitializeArgs {
  std::string thread_id;
  std::string cwd;
  std::string mode;
  std::vector<worktrees::SubagentSpec> agents;
  std::optional<std::string> branch_prefix;
};

// Fields are read in declared order and the first problem ends the reading, so a call lacking both
// thread_id and cwd hears only about thread_id. Texts are taken as written; trimming and the
// checks on their content come later.
InitializeArgs read_initialize_args(const Json& arguments) {
  Fields fields(arguments, "struct InitializeSubagentsArgs", {"thread_id", "cwd", "mode", "agents", "branch_prefix"});
  InitializeArgs args;
  args.thread_id = fields.text(0);
  args.cwd = fields.text(1);
  args.mode = fields.text(2);
  const Json* agents = fields.get(3);
  if (!agents) throw Invalid{"missing field `agents`"};
  if (!agents->is_array()) throw Invalid{"invalid type: " + agents->dump() + ", expected a sequence for `agents`"};
  for (const auto& entry : *agents) {
    Fields spec(entry, "struct InitializeSubagentSpec", {"name", "agent_kind", "profile_id", "task"});
    // The entry {"name": "a", "kind": "b"} and the array ["a", "b"] give the same spec, with no
    // profile and no task.
    args.agents.push_back(worktrees::SubagentSpec{spec.text(0), spec.text(1, {"kind"}),
                                                  spec.optional_text(2, {"profile"}), spec.optional_text(3)});
  }
  args.branch_prefix = fields.optional_text(4);
  return args;
}

struct WaitArgs {
  std::string thread_id;
  std::optional<std::string> turn_id;
  // As the caller gave it, in milliseconds; wait_limit brings it into range.
  std::optional<std::uint64_t> timeout_ms;
};

WaitArgs read_wait_args(const Json& arguments) {
  Fields fields(arguments, "struct WaitForSubagentsArgs", {"thread_id", "turn_id", "timeout_ms"});
  WaitArgs args;
  args.thread_id = fields.text(0);
  args.turn_id = fields.optional_text(1);
  if (const Json* timeout = fields.get(2)) {
    // A negative number, a fraction such as 1.5 or a quoted number is refused here, which makes
    // the unsigned read below exact.
    if (!timeout->is_number_unsigned())
      throw Invalid{"invalid value: " + timeout->dump() + ", expected a non-negative integer for `timeout_ms`"};
    args.timeout_ms = timeout->get<std::uint64_t>();
  }
  return args;
}

// Falls back to the single-line form when the pretty writer throws, so a formatting failure does
// not by itself lose the result.
std::string pretty_or_compact(const Json& value) {
  try {
    return common::json::pretty(value);
  } catch (const std::exception&) {
    return value.dump();
  }
}

// An RpcError carries a message of its own, which is preferred to the general what() text.
std::string rpc_text(const common::Error& error) {
  if (const auto* rpc = dynamic_cast<const tr::RpcError*>(&error)) return rpc->rpc_message();
  return error.what();
}

Json records(const std::vector<ThreadAgent>& agents) {
  Json list = Json::array();
  for (const auto& agent : agents) list.push_back(common::workspace::threads::store::model::write_record(agent));
  return list;
}

// Ready counts as unfinished too, so an agent that is recorded but not yet running keeps the
// waiter waiting. Every other status counts as finished.
bool pending(const ThreadAgent& agent) {
  return agent.status == ThreadAgentStatus::Ready || agent.status == ThreadAgentStatus::Running;
}

// Suspends the coroutine without blocking its thread. A cancelled timer wait ends in an exception,
// which passes through the caller's loop and ends it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  common::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

common::Result<MultiAgentTurnMode> parse_multi_agent_mode(std::string_view text) {
  std::string mode = std::string(common::unicode::trim(text));
  // Only ASCII letters are lowered, so the bytes of other UTF-8 characters stay intact. " Parallel
  // " becomes "parallel"; an unknown mode is quoted in the error in this trimmed, lowered form.
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  for (const auto& [value, name] : common::workspace::threads::store::model::kMultiAgentTurnModeNames)
    if (name == mode) return value;
  return common::failure(
      common::Error("Unknown subagent mode `" + mode + "`. Valid modes: parallel, collaboration, brainstorming."));
}

// Clamping is done on the unsigned value before the conversion to chrono, so a huge request cannot
// turn into a negative duration. 0 gives 1000 ms, 5000000 gives 3600000 ms, and no value gives
// 600000 ms.
std::chrono::milliseconds wait_limit(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultWait;
  const auto longest = static_cast<std::uint64_t>(kLongestWait.count());
  const auto shortest = static_cast<std::uint64_t>(kShortestWait.count());
  return std::chrono::milliseconds(std::clamp(*timeout_ms, shortest, longest));
}

// Nothing is returned only for an empty list, which mcp_wait_for_subagents takes as no filter by
// turn.
std::optional<std::string> latest_turn_id(const std::vector<MultiAgentTurn>& turns) {
  const MultiAgentTurn* latest = nullptr;
  for (const auto& turn : turns)
    if (!latest || turn.created_at >= latest->created_at) latest = &turn;
  if (!latest) return std::nullopt;
  return latest->id.text();
}

// `purpose` is a view kept across a suspension, so its text must live until the coroutine ends;
// the callers here pass string literals.
asio::awaitable<std::vector<RouteKey>> presentation_routes_for_thread(web_server::SharedAppState state,
                                                                      WorkspaceThreadId thread_id,
                                                                      std::string_view purpose) {
  auto resolving = sh::rich_routes_for_thread(state->threads, std::move(thread_id),
                                              "failed to resolve presentation routes for thread", purpose);
  std::vector<RouteKey> routes = co_await std::move(resolving);
  co_return routes;
}

// One agent's failure does not stop the others, and an empty result means that all were started.
// When the runtime itself cannot be loaded, no agent is tried and the single text returned carries
// no agent name.
asio::awaitable<std::vector<std::string>> start_initialized_subagents(web_server::SharedAppState state,
                                                                      WorkspaceThreadId thread_id, MultiAgentTurn turn,
                                                                      std::vector<ThreadAgent> agents) {
  (void)turn;
  auto loading = state->threads->runtime_for_thread(thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::vector<std::string>{"failed to load thread runtime: " + std::string(loaded.error().what())};
  std::shared_ptr<tr::ThreadRuntime> runtime = *loaded;

  auto resolving = presentation_routes_for_thread(state, thread_id, "subagent launch");
  std::vector<RouteKey> routes = co_await std::move(resolving);
  // All agents are started on one route: the first presentation route, or a "web" route keyed by
  // the thread id when there is none.
  const RouteKey route = routes.empty() ? RouteKey::make("web", thread_id.text()) : routes.front();

  const auto& host = state->channels->plugin_host();
  // One status sender is made for the whole batch and handed to each start.
  auto status_tx = sh::spawn_subagent_status_forwarder(state->threads->tasks(), host, state->threads, thread_id);
  std::vector<std::string> errors;
  for (const auto& agent : agents) {
    // The slot and tracker are made anew for each agent, and the same pair goes to both its
    // handler and the runtime; moving them out of the loop would mix up the agents.
    common::routing::ActiveTurnTarget slot;
    auto tracker = sh::SubagentReportTracker::create(agent);
    auto handler = sh::SubagentBridgeHandler::for_thread(host, state->threads, thread_id, agent, slot, tracker);
    auto starting = runtime->start_subagent_assignment(route, agent, std::move(handler), slot, tracker, status_tx);
    common::Result<void> started = co_await std::move(starting);
    if (!started) errors.push_back(agent.name + ": " + rpc_text(started.error()));
  }
  co_return errors;
}

// The cheap checks come first, so a refused call ends before any worktree exists. From the
// recording onwards, a failed record undoes the worktrees, but a failed start does not: the turn
// stays recorded and the failures are listed in the result.
asio::awaitable<Json> mcp_initialize_subagents(std::optional<Json> id, Json arguments, std::optional<Json>,
                                               web_server::SharedAppState state) {
  std::optional<InitializeArgs> read;
  try {
    read = read_initialize_args(arguments);
  } catch (const Invalid& invalid) {
    co_return jsonrpc_err(id, kInvalidParams, "Invalid arguments: " + invalid.message);
  }
  InitializeArgs& args = *read;
  auto mode = parse_multi_agent_mode(args.mode);
  if (!mode) co_return mcp_error_text(id, mode.error().what());
  // The other modes are valid names, so they pass the parser and are turned away here with a
  // different message from that for an unknown word.
  if (*mode != MultiAgentTurnMode::Parallel)
    co_return mcp_error_text(id, "Only `parallel` subagent turns are supported in this first implementation.");
  if (args.agents.empty()) co_return jsonrpc_err(id, kInvalidParams, "Missing required argument: agents");
  // The message spells the limit out, so it has to change together with kMaxSubagents.
  if (args.agents.size() > kMaxSubagents)
    co_return mcp_error_text(id, "At most 8 subagents can be initialized at once.");
  const auto thread_id = WorkspaceThreadId::from(common::unicode::trim(args.thread_id));
  if (thread_id.text().empty()) co_return jsonrpc_err(id, kInvalidParams, "Missing required argument: thread_id");
  const fs::path given(std::string(common::unicode::trim(args.cwd)));
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is answered like one
  // that does not exist.
  if (given.empty() || !fs::is_directory(given, ec))
    co_return mcp_error_text(id, "Directory does not exist: " + given.string());
  // The workspace check and the worktree creation both receive this normalized path, so what is
  // checked is what is used.
  const fs::path cwd = common::workspace::manager::normalize_workspace_cwd(given);
  if (auto refused = tools::validate_workspace(cwd, id)) co_return std::move(*refused);

  std::optional<worktrees::InitializedSubagents> made;
  std::optional<std::string> failed;
  try {
    // The specs and the prefix are moved out here; `args.agents` must not be read afterwards.
    auto preparing =
        worktrees::initialize_subagent_worktrees(cwd, std::move(args.agents), std::move(args.branch_prefix), *mode);
    worktrees::InitializedSubagents got = co_await std::move(preparing);
    made = std::move(got);
  } catch (const common::Error& e) {
    failed = e.what();
  }
  if (failed) co_return mcp_error_text(id, *failed);

  // Recorded before any agent starts, because the start and the later wait both work through the
  // thread's runtime.
  auto recording = state->threads->initialize_multi_agent_turn(thread_id, made->turn, made->agents);
  common::Result<void> recorded = co_await std::move(recording);
  if (!recorded) {
    // The two flags pass on what the creation made beyond the worktrees, so a repository or first
    // commit that was there before is not removed.
    auto cleaning = worktrees::cleanup_created_worktrees(made->root, made->agents, made->created_repository,
                                                         made->created_first_commit);
    co_await std::move(cleaning);
    co_return mcp_error_text(id, "Failed to record multi-agent turn on thread " + thread_id.text() + ": " +
                                     std::string(recorded.error().what()));
  }

  // The turn is announced before the launch, so the routes are sent the agents before their start
  // is attempted.
  auto resolving = presentation_routes_for_thread(state, thread_id, "multi-agent turn");
  std::vector<RouteKey> routes = co_await std::move(resolving);
  for (auto& route : routes)
    state->channels->send_output(
        common::channels::types::output::MultiAgentTurn{std::move(route), made->turn, made->agents});

  auto starting = start_initialized_subagents(state, thread_id, made->turn, made->agents);
  std::vector<std::string> errors = co_await std::move(starting);

  Json result = Json::object();
  result["protocol"] = "hm-agent-protocol";
  result["kind"] = "multi_agent_turn";
  result["turn"] = common::workspace::threads::store::model::write_record(made->turn);
  // These are the records as they were before the launch; a status changed by starting is not seen
  // here.
  result["agents"] = records(made->agents);
  // False as soon as one start failed, even when others are running: with one failure among three
  // agents, `start_errors` holds one text.
  result["started"] = errors.empty();
  result["start_errors"] = errors;
  result["notes"] = Json::array({"Subagents are initialized in isolated git worktrees.",
                                 "Subagents have been assigned their initial tasks.",
                                 "Call hm_mcp_wait_for_subagents before producing the host final answer.",
                                 "The host agent remains responsible for review, merge, and cleanup."});
  co_return mcp_text(id, pretty_or_compact(result));
}

asio::awaitable<Json> mcp_wait_for_subagents(std::optional<Json> id, Json arguments, std::optional<Json>,
                                             web_server::SharedAppState state) {
  // By default a coroutine reacts only to terminal cancellation. This admits the milder kinds as
  // well, so that they too can interrupt the sleep between polls.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::optional<WaitArgs> read;
  try {
    read = read_wait_args(arguments);
  } catch (const Invalid& invalid) {
    co_return jsonrpc_err(id, kInvalidParams, "Invalid arguments: " + invalid.message);
  }
  const std::string thread_text(common::unicode::trim(read->thread_id));
  if (thread_text.empty()) co_return jsonrpc_err(id, kInvalidParams, "Missing required argument: thread_id");
  const auto thread_id = WorkspaceThreadId::from(thread_text);
  auto loading = state->threads->runtime_for_thread_id(thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return mcp_error_text(id, "Failed to load thread runtime " + thread_text + ": " + loaded.error().what());
  std::shared_ptr<tr::ThreadRuntime> runtime = *loaded;

  const std::chrono::milliseconds limit = wait_limit(read->timeout_ms);
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> turn_id;
  std::vector<ThreadAgent> selected;
  bool completed = false;
  bool timed_out = false;
  for (;;) {
    const tr::ThreadRuntimeState snapshot = runtime->state();
    // Worked out afresh on every pass: without a requested id, a newer turn recorded during the
    // wait becomes the one waited for. With neither a requested id nor a recorded turn, all the
    // thread's agents are selected.
    turn_id = read->turn_id ? read->turn_id : latest_turn_id(snapshot.multi_agent_turns);
    selected.clear();
    for (const auto& agent : snapshot.agents)
      if (!turn_id || agent.turn_id.text() == *turn_id) selected.push_back(agent);
    // Also true for an empty selection, so an unknown turn id ends the wait at once, with
    // `completed` and `timed_out` both false.
    if (std::none_of(selected.begin(), selected.end(), pending)) {
      completed = !selected.empty();
      break;
    }
    // Tested after the look at the agents, so those that finish right at the limit still count as
    // completed. With a limit of 1000 ms and a poll of 500 ms the looks fall at about 0, 500 and
    // 1000 ms. The steady clock keeps changes of the system time out of the measure.
    if (std::chrono::steady_clock::now() - started >= limit) {
      timed_out = true;
      break;
    }
    co_await sleep_for(kWaitPoll);
  }

  Json result = Json::object();
  result["protocol"] = "hm-agent-protocol";
  result["kind"] = "subagent_reports";
  result["thread_id"] = thread_text;
  // Tells the caller which turn was picked when none was requested; null when the thread has no
  // turn.
  result["turn_id"] = turn_id ? Json(*turn_id) : Json(nullptr);
  result["completed"] = completed;
  result["timed_out"] = timed_out;
  // On a timeout these are the records of the last look, finished and unfinished agents together.
  result["agents"] = records(selected);
  co_return mcp_text(id, pretty_or_compact(result));
}

}  // namespace server::mcp::subagents
