/*
 * Routes a "tools/call" request through one static table of names and coroutines, and implements
 * the tools that register a workspace, prepare a handover and send a file into the running turn. A
 * handler reads its arguments first, then moves settings and file-system work into jobs run by
 * common::blocking::run, and turns the refusals and exceptions it expects into an answer carrying
 * the request's id. The path helpers reduce paths to a comparable form before deciding whether
 * they belong to a workspace. A file to send passes resolve_workspace_file before
 * copy_into_uploads opens it, and the chat gets a link to the copy, not to the workspace file.
 */
#include "server/mcp/tools.hpp"

#include "common/agent/launch.hpp"
#include "common/blocking.hpp"
#include "common/channels/manager.hpp"
#include "common/channels/types.hpp"
#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/config/workspaces.hpp"
#include "common/error.hpp"
#include "common/profiles.hpp"
#include "common/profiles/connections.hpp"
#include "common/random.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/handover.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/mcp/jsonrpc.hpp"
#include "server/mcp/preview.hpp"
#include "server/mcp/session_identity.hpp"
#include "server/mcp/sessions.hpp"
#include "server/mcp/subagents.hpp"
#include "server/uploads/answers.hpp"
#include "server/uploads/names.hpp"
#include "server/uploads/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

namespace server::mcp::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using jsonrpc::jsonrpc_err;
using jsonrpc::kInvalidParams;
using jsonrpc::mcp_error_text;
using jsonrpc::mcp_text;

namespace {

// The pointer leads into `object`, so it is valid only while that value lives unchanged. A value
// that is not an object gives nullptr, which lets callers treat arguments sent as an array or a
// string like arguments that lack the key.
const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A missing argument is a JSON-RPC error with the invalid-params code. Refusals found later, while
// a tool does its work, go through mcp_error_text instead, so keep the two kinds apart when adding
// a tool.
Json missing_argument(const std::optional<Json>& id, std::string_view name) {
  return jsonrpc_err(id, kInvalidParams, "Missing required argument: " + std::string(name));
}

// Shared by validate_workspace and the handover tool. The text names the tool that registers a
// workspace, so it has to change along with that entry in kTools.
std::string not_registered_text(const std::string& path) {
  return "Workspace " + path +
         " is not registered in Hollowmere.\nUse the `hm_mcp_register_workspace` tool to add it first, then retry.";
}

// A POSIX file name can hold bytes that are not UTF-8, while JSON text must be valid Unicode. Use
// the result for messages and payloads, not to open a file, since replaced bytes no longer name
// the same path.
std::string lossy(const fs::path& path) { return common::unicode::from_utf8_lossy(path.native()); }

constexpr ToolEntry kTools[] = {
    {"hm_mcp_get_session_id", &session_identity::mcp_get_session_id},
    {"hm_mcp_send_file", &mcp_send_file},
    {"hm_mcp_prepare_handover", &mcp_prepare_handover},
    {"hm_mcp_register_workspace", &mcp_register_workspace},
    {"hm_mcp_initialize_subagents", &subagents::mcp_initialize_subagents},
    {"hm_mcp_wait_for_subagents", &subagents::mcp_wait_for_subagents},
    {"hm_mcp_preview", &preview::mcp_preview},
};

}  // namespace

// The span points at the static table, so it stays valid for the life of the program.
std::span<const ToolEntry> tool_table() { return kTools; }

// The checks run in a fixed order: params, then arguments, then the tool's name. A call with an
// unknown name and no arguments is therefore answered with "Missing arguments".
asio::awaitable<Json> mcp_tools_call(std::optional<Json> id, std::optional<Json> params,
                                     web_server::SharedAppState state) {
  if (!params) co_return jsonrpc_err(id, kInvalidParams, "Missing params");
  std::string name;
  // A missing name, or one that is not a string, leaves `name` empty. No table entry has an empty
  // name, so such a call ends at the unknown-tool answer.
  if (const Json* given = find_member(*params, "name"); given && given->is_string()) name = given->get<std::string>();
  const Json* arguments = find_member(*params, "arguments");
  if (!arguments) co_return jsonrpc_err(id, kInvalidParams, "Missing arguments");
  for (const auto& tool : kTools) {
    if (tool.name != name) continue;
    std::optional<Json> meta;
    if (const Json* given = find_member(*params, "_meta")) meta = *given;
    // `arguments` points into `params`, which this coroutine's frame keeps alive, and the tool
    // receives its own copy. Moving `id` inside the loop is sound because the function returns
    // right after this call, so the answer below the loop still finds it intact.
    Json answer = co_await tool.run(std::move(id), *arguments, std::move(meta), std::move(state));
    co_return answer;
  }
  co_return jsonrpc_err(id, kInvalidParams, "Unknown tool: " + name);
}

// Blank text counts as absent. For two spaces, "a.txt" and a newline, first is 2 and last is 6, so
// substr(2, 5) yields "a.txt".
std::optional<std::string> argument_string(const Json& arguments, std::string_view key) {
  const Json* value = find_member(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// An empty string comes back as a value, not as nullopt. Callers for whom empty means absent must
// test for it themselves, as the handover does with session_id.
std::optional<std::string> raw_string_argument(const Json& arguments, std::string_view key) {
  const Json* value = find_member(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Comparing whole components keeps "/w/app2" out of "/w/app", which a plain string prefix would
// let in. Nothing is resolved here, so ".." and links must be gone from both paths beforehand. A
// root without components accepts every path.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

namespace {

// The NUL test comes first, so a path holding one gets that message even when it is relative too.
// Callers that have already found a NUL or a relative path rely on this returning a value and
// dereference it directly.
std::optional<std::string> agent_path_refusal(const fs::path& path) {
  // The system calls stop at a NUL byte, so the rest of such a path is what
  // a check sees but the file system does not.
  if (path.native().find('\0') != std::string::npos) return "Path must not contain a NUL byte.";
  if (!path.is_absolute()) return "Path must be absolute: " + lossy(path);
  return std::nullopt;
}

// weakly_canonical resolves links in the part of the path that exists and accepts a tail that does
// not. If it fails, the path is only normalized as text.
fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = path.lexically_normal();
  // "/w/app/" ends in an empty file name and would differ from "/w/app", so the last separator is
  // dropped. The has_relative_path test leaves the root "/" as it is.
  if (resolved.has_relative_path() && resolved.filename().empty()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

// A path below the built-in folder passes, but a registered workspace must match exactly: with
// "/w/app" registered, "/w/app/src" is refused. The refusal shows the path as the caller sent it,
// not its resolved form.
std::optional<Json> validate_workspace(const fs::path& path, const std::optional<Json>& id) {
  if (auto refused = agent_path_refusal(path)) return mcp_error_text(id, *refused);
  // Compared with ".." and links resolved on both sides: a link an agent
  // made in its own workspace leads nowhere else.
  const fs::path real = resolved_path(path);
  const auto config = common::config::ensure_loaded();
  if (lies_under(real, resolved_path(common::config::builtin_workspaces_dir()))) return std::nullopt;
  for (const auto& workspace : config->all_workspaces())
    if (real == resolved_path(workspace)) return std::nullopt;
  return mcp_error_text(id, not_registered_text(lossy(path)));
}

// Works on the settings document it is handed instead of the loaded configuration, so
// register_blocking decides on the document it has just read.
bool workspace_is_registered(const Json& settings, const fs::path& path) {
  const auto config = common::config::config_from_settings_json(settings);
  for (const auto& workspace : config.all_workspaces())
    if (common::config::workspace_paths_equal(path, workspace)) return true;
  return false;
}

fs::path resolve_workspace_file(const fs::path& workspace, const fs::path& file) {
  std::error_code ec;
  // canonical requires the workspace to exist and removes links from it. The containment checks
  // below need the root in this form, because the file's path is resolved the same way.
  const fs::path root = fs::canonical(workspace, ec);
  if (ec)
    throw common::Error("Failed to resolve workspace " + lossy(workspace),
                        std::make_exception_ptr(std::system_error(ec)));
  // Tested before the path reaches the file system. agent_path_refusal looks for the NUL first, so
  // it surely returns a text here.
  if (file.native().find('\0') != std::string::npos) throw common::Error(*agent_path_refusal(file));
  // A relative file is taken from the workspace root, not from the server's current directory.
  // With root "/w/app", the file "../x" resolves to "/w/x" and is refused below, whether or not it
  // exists.
  const fs::path candidate = file.is_absolute() ? file : root / file;
  // Outside is refused before existence is looked at: the answer must not
  // tell an agent which files exist beyond its workspace.
  if (const fs::path lexical = fs::weakly_canonical(candidate, ec); !ec && !lies_under(lexical, root))
    throw common::Error("File must be inside the active workspace.");
  // Unlike weakly_canonical, canonical fails when the file does not exist, and this is where a
  // missing file is reported.
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) throw common::Error("File not found: " + lossy(candidate), std::make_exception_ptr(std::system_error(ec)));
  // Containment is tested again on the final path, because the first test is skipped when
  // weakly_canonical fails and a link may have changed between the two calls.
  if (!lies_under(resolved, root)) throw common::Error("File must be inside the active workspace.");
  // Directories and devices end here. An error while looking also makes is_regular_file return
  // false and gives the same message.
  if (!fs::is_regular_file(resolved, ec)) throw common::Error("Path is not a file: " + lossy(resolved));
  return resolved;
}

// ---- hm_mcp_register_workspace ----

namespace {

// Separates the results that need different answers. Failures of the settings themselves are not
// listed, since they travel as exceptions.
enum class RegistrationOutcome { NotADirectory, Relative, AlreadyRegistered, Registered };

// Throws what reading or writing the settings throws.
RegistrationOutcome register_blocking(const fs::path& path) {
  std::error_code ec;
  // This test precedes the one for an absolute path, so a relative path that names no directory is
  // reported as not existing, and one that does name a directory as relative.
  if (!fs::is_directory(path, ec)) return RegistrationOutcome::NotADirectory;
  if (!path.is_absolute()) return RegistrationOutcome::Relative;
  const Json settings = common::config::read_settings_json();
  if (workspace_is_registered(settings, path)) return RegistrationOutcome::AlreadyRegistered;
  common::config::register_workspace_path(path);
  return RegistrationOutcome::Registered;
}

}  // namespace

// `cwd` is taken exactly as sent, because blanks at either end can be part of a directory's name.
// Reading and writing the settings happens in a blocking job, and whatever it throws becomes a
// tool error.
asio::awaitable<Json> mcp_register_workspace(std::optional<Json> id, Json arguments, std::optional<Json>,
                                             web_server::SharedAppState) {
  auto cwd = raw_string_argument(arguments, "cwd");
  if (!cwd) co_return missing_argument(id, "cwd");
  if (cwd->find('\0') != std::string::npos) co_return mcp_error_text(id, *agent_path_refusal(*cwd));
  RegistrationOutcome outcome = RegistrationOutcome::NotADirectory;
  auto job = [path = fs::path(*cwd)] { return register_blocking(path); };
  try {
    outcome = co_await common::blocking::run(job);
  } catch (const std::exception& e) {
    co_return mcp_error_text(id, "Failed to update settings: " + std::string(e.what()));
  }
  switch (outcome) {
    case RegistrationOutcome::Registered:
      co_return mcp_text(id, "Workspace " + *cwd + " registered successfully.");
    case RegistrationOutcome::AlreadyRegistered:
      co_return mcp_text(id, "Workspace " + *cwd + " is already registered.");
    case RegistrationOutcome::Relative:
      // register_blocking found the path relative and a NUL was ruled out above, so
      // agent_path_refusal returns its "must be absolute" text and the dereference holds.
      co_return mcp_error_text(id, *agent_path_refusal(*cwd));
    case RegistrationOutcome::NotADirectory:
      break;
  }
  co_return mcp_error_text(id, "Directory does not exist: " + *cwd);
}

// ---- hm_mcp_prepare_handover ----

namespace {

std::string session_hint(std::string_view agent_kind) {
  if (agent_kind == "codex") return "In Codex CLI, run `codex resume` to see recent sessions.";
  if (agent_kind == "claude") return "In Claude Code, you can find it by running /status.";
  if (agent_kind == "gemini") return "In Gemini CLI, run /resume to browse recent sessions.";
  return "Check your agent's session history.";
}

// Below the default workspace or the built-in folder, or one of the
// registered workspaces, each side in its normal form.
bool handover_workspace_registered(const fs::path& normalized) {
  using common::workspace::manager::normalize_workspace_cwd;
  const auto config = common::config::ensure_loaded();
  const fs::path default_workspace = config->resolve_workspace();
  // The empty test has to come before lies_under, which accepts every path when the root is empty.
  // Folders below the default workspace count as registered, whereas the other registered
  // workspaces must match exactly.
  if (!default_workspace.empty() && lies_under(normalized, normalize_workspace_cwd(default_workspace))) return true;
  if (lies_under(normalized, normalize_workspace_cwd(common::config::builtin_workspaces_dir()))) return true;
  for (const auto& workspace : config->all_workspaces())
    if (normalized == normalize_workspace_cwd(workspace)) return true;
  return false;
}

// The profile's own checks; the tool error to answer, if any.
std::optional<std::string> profile_refusal(const std::string& profile_id, const std::string& agent_kind) {
  auto agent_id = common::resources::resolve_agent_id(agent_kind);
  if (!agent_id) return agent_id.error();
  // A profile that cannot be read is treated like one that does not exist, so both give the "was
  // not found" text. The explicit return type lets the lambda return either load_profile's own
  // result or nullopt.
  auto profile = [&]() -> decltype(common::profiles::load_profile(profile_id)) {
    try {
      return common::profiles::load_profile(profile_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  if (!profile) return "Profile '" + profile_id + "' was not found.";
  if (!common::profiles::connections::resolve_profile_agent_route(*profile, agent_id.value()))
    return "Profile '" + profile_id + "' cannot launch agent '" + agent_id.value() + "'.";
  return std::nullopt;
}

}  // namespace

// Checks the profile, then the workspace, then the session, and stores a code only when they all
// pass, so a refused handover leaves no code behind. The session id is the one argument looked up
// when it is missing.
asio::awaitable<Json> mcp_prepare_handover(std::optional<Json> id, Json arguments, std::optional<Json>,
                                           web_server::SharedAppState state) {
  auto cwd = raw_string_argument(arguments, "cwd");
  if (!cwd) co_return missing_argument(id, "cwd");
  auto session_id = raw_string_argument(arguments, "session_id");
  auto agent_kind = raw_string_argument(arguments, "agent_kind");
  if (!agent_kind) co_return missing_argument(id, "agent_kind");
  auto given_profile = raw_string_argument(arguments, "profile_id");
  const std::string profile_id = common::agent::launch::normalize_launch_profile_id(
      given_profile ? std::optional<std::string_view>(*given_profile) : std::nullopt);

  // Other profiles skip this check, so for them neither the profile nor the agent kind is verified
  // here.
  if (common::agent::launch::profile_uses_hollowmere_credentials(profile_id)) {
    auto check = [profile_id, agent_kind = *agent_kind] { return profile_refusal(profile_id, agent_kind); };
    auto refusal = co_await common::blocking::run(check);
    if (refusal) co_return mcp_error_text(id, *refusal);
  }

  // From here on the normalized path is used for the registration test, the session search and the
  // payload, so the three agree on one spelling of the workspace.
  const fs::path normalized = common::workspace::manager::normalize_workspace_cwd(fs::path(*cwd));
  auto check_registered = [normalized] { return handover_workspace_registered(normalized); };
  const bool registered = co_await common::blocking::run(check_registered);
  if (!registered) co_return mcp_error_text(id, not_registered_text(lossy(normalized)));

  // An empty session id counts as not given and starts the search for the agent's latest session
  // in this workspace. If that finds nothing, session_id becomes nullopt and the hint for the
  // agent kind is answered.
  if (!session_id || session_id->empty()) {
    auto found = co_await sessions::find_latest_session(state, *agent_kind, normalized);
    session_id = std::move(found);
  }
  if (!session_id)
    co_return mcp_error_text(id, "Could not auto-discover session ID. Please provide your session_id explicitly.\n" +
                                     session_hint(*agent_kind));

  if (!state->handover) co_return mcp_error_text(id, "Hollowmere handover codes are not running.");
  common::workspace::handover::HandoverPayload payload{*agent_kind, *session_id, lossy(normalized), profile_id};
  const std::string code = co_await state->handover->store(std::move(payload));
  const std::string pickup = "/pickup " + code;
  co_return mcp_text(id,
                     "Handover prepared.\n\nTell the user to send this command in any IM chat connected to "
                     "Hollowmere:\n" +
                         pickup +
                         "\n\nThe code expires in 2 minutes. After sending the command, the user's next message "
                         "will resume this session.");
}

// ---- hm_mcp_send_file ----

namespace {

struct Copied {
  fs::path path;
  std::uint64_t size = 0;
};

// Reads the file without following a link put in its place since it was
// checked, and stores the bytes as a new chat upload, so that what the chat
// downloads later is what was sent now.
// Opened without blocking, so that a FIFO under the name cannot hold the
// pool's thread; the copy streams, so a large file is never held whole.
Copied copy_into_uploads(const fs::path& file, const std::string& name) {
  // O_NOFOLLOW makes open fail when the last component is a link. A FIFO opened for reading with
  // O_NONBLOCK returns at once even without a writer, and the S_ISREG test then rejects it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw common::OsError(errno);
  // Closes the descriptor on every way out, including the throws below, so it must be declared
  // right after open succeeds.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the type tested belongs to the very file whose
  // bytes are copied.
  if (::fstat(fd, &st) != 0) throw common::OsError(errno);
  if (!S_ISREG(st.st_mode)) throw common::OsError(EINVAL);
  Copied copied;
  // A fresh UUID per call gives two sends of the same file separate uploads. The name goes through
  // safe_file_name before it is used for storage, while the chat is shown the name as it was
  // passed in.
  copied.path = uploads::store_upload_from(common::random::uuid_v4(), uploads::safe_file_name(name), fd, copied.size);
  return copied;
}

}  // namespace

// The thread must have a running turn and an agent session before the file is touched, so a call
// outside a turn copies nothing. The reply is then built as the message chunk an agent would send,
// with a link to the stored copy as its content.
asio::awaitable<Json> mcp_send_file(std::optional<Json> id, Json arguments, std::optional<Json>,
                                    web_server::SharedAppState state) {
  auto thread_id = argument_string(arguments, "thread_id");
  if (!thread_id) co_return missing_argument(id, "thread_id");
  auto file = argument_string(arguments, "file");
  if (!file) co_return missing_argument(id, "file");

  const auto thread = common::workspace::manager::WorkspaceThreadId::from(*thread_id);
  if (!state->threads)
    co_return mcp_error_text(id, "Failed to load thread runtime " + *thread_id + ": no thread manager is running");
  auto loaded = co_await state->threads->runtime_for_thread_id(thread);
  if (!loaded.ok())
    co_return mcp_error_text(id,
                             "Failed to load thread runtime " + *thread_id + ": " + std::string(loaded.error().what()));
  const auto runtime = loaded.value();
  // The turn and the snapshot are taken before the file jobs are awaited. The reply therefore goes
  // to the turn that was active when the tool was called, even if that turn ends during the copy.
  const auto target = runtime->active_turn().current();
  if (!target) co_return mcp_error_text(id, "hm_mcp_send_file can only be called during an active Hollowmere turn.");
  const auto snapshot = runtime->state();
  if (!snapshot.session_id) co_return mcp_error_text(id, "The active thread does not have an agent session yet.");

  fs::path resolved;
  auto resolve = [cwd = snapshot.cwd, file = fs::path(*file)] { return resolve_workspace_file(cwd, file); };
  try {
    resolved = co_await common::blocking::run(resolve);
  } catch (const common::Error& e) {
    co_return mcp_error_text(id, e.message());
  }
  // The name comes from the resolved path: when "a.txt" is a link to "b.txt" in the same
  // workspace, the chat shows "b.txt".
  const std::string name = resolved.has_filename() ? lossy(resolved.filename()) : std::string("attachment");

  Copied copy;
  auto copy_job = [resolved, name] { return copy_into_uploads(resolved, name); };
  try {
    copy = co_await common::blocking::run(copy_job);
  } catch (const std::exception& e) {
    co_return mcp_error_text(id, "Failed to copy " + lossy(resolved) + " for delivery: " + e.what());
  }

  Json content = Json::object();
  content["type"] = "resource_link";
  content["name"] = name;
  // The path is percent-encoded because a space, "#" or "?" in it would otherwise break or cut
  // short the URI.
  content["uri"] = "file://" + uploads::percent_encode_path(lossy(copy.path));
  content["size"] = copy.size;
  Json update = Json::object();
  update["sessionUpdate"] = "agent_message_chunk";
  update["content"] = std::move(content);
  Json notification = Json::object();
  notification["sessionId"] = *snapshot.session_id;
  notification["update"] = std::move(update);

  namespace types = common::channels::types;
  types::ThreadReply reply{
      snapshot.workspace_id.text(), snapshot.thread_id.text(),
      types::ThreadReplyAgent{snapshot.host_binding.agent_id, snapshot.host_binding.profile_id, *snapshot.session_id},
      types::ThreadReplyPayload{std::move(notification)}};
  if (state->channels)
    state->channels->send_output(
        types::output::ThreadReply{target->route, std::move(reply), target->platform_message_id});
  co_return mcp_text(id, "Queued `" + name + "` for delivery to the current Hollowmere conversation.");
}

}  // namespace server::mcp::tools
