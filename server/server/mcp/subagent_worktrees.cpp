/*
 * Gives the subagents of a turn their own git branches and worktrees, started from one base
 * commit. Initialization first checks git, names, agent kinds and branch names, so a bad request
 * is refused before the repository is touched. It then prepares the repository and adds the
 * worktrees, noting in `made` what it has created. A failure in that last phase hands those notes
 * to the cleanup, which undoes the work, and the first error is thrown again. Git runs as a child
 * process through git(), which reports a non-zero exit as a value, and git_output(), which turns
 * it into an error.
 */
#include "server/mcp/subagent_worktrees.hpp"

#include "common/agent/git_exclude.hpp"
#include "common/agent/mcp.hpp"
#include "common/agent/skills.hpp"
#include "common/error.hpp"
#include "common/process/env.hpp"
#include "common/process/run.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"
#include "common/workspace/threads/runtime.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

namespace server::mcp::subagent_worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace run = common::process::run;
namespace model = common::workspace::threads::store::model;
using common::Error;

namespace {

// A fixed author for the first commit of a folder that had none.
constexpr std::string_view kCommitEmail = "subagents@hollowmere.invalid";

// A non-zero exit shows as `ok` being false; a failed start or a timeout is thrown instead and
// never reaches this struct.
struct GitResult {
  bool ok = false;
  std::string out;  // trimmed
  std::string err;  // trimmed
};

// For messages only: arguments are not quoted, so the text is not a command line to run.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(common::unicode::trim(common::unicode::from_utf8_lossy(bytes)));
}

std::string lossy(const fs::path& path) { return common::unicode::from_utf8_lossy(path.native()); }

// Runs git with `args`; a start failure is thrown under `start_context`.
asio::awaitable<GitResult> git(std::vector<std::string> args, std::string start_context) {
  auto command = common::process::env::command("git");
  command.args(args).set_stdin(common::process::spawn::Stdio::Null);
  std::optional<run::Captured> captured;
  try {
    auto running = run::captured(std::move(command), std::chrono::milliseconds(kGitTimeLimit), run::Ending::Kill);
    captured = co_await std::move(running);
  } catch (const Error&) {
    common::rethrow_with_context(start_context);
  }
  // An empty capture means the time limit passed. Thrown outside the try above, so it is not
  // presented as a failure to start git.
  if (!captured)
    throw Error("git " + joined(args) + " timed out after " + std::to_string(kGitTimeLimit.count()) + " seconds");
  co_return GitResult{captured->status.success(), trimmed_text(captured->out), trimmed_text(captured->err)};
}

std::vector<std::string> in_dir(const fs::path& dir, std::vector<std::string> args) {
  // Git accepts -C only ahead of the subcommand, hence the insertion at the front: {"init"} in /w
  // becomes `git -C /w init`. The server's own working directory is left alone.
  args.insert(args.begin(), {"-C", dir.string()});
  return args;
}

// The output of `git -C dir args...`, or "git {args} failed: {stderr}".
asio::awaitable<std::string> git_output(fs::path dir, std::vector<std::string> args) {
  const std::string shown = joined(args);
  auto running = git(in_dir(dir, args), "run git " + shown);
  GitResult result = co_await std::move(running);
  if (!result.ok) throw Error("git " + shown + " failed: " + result.err);
  co_return result.out;
}

// Unicode scalar values of valid UTF-8.
std::vector<char32_t> scalars(std::string_view text) {
  // The lead byte gives the number of continuation bytes, and each of those adds six bits. The
  // bytes C3 A9 start as 0x03 with one extra byte, then become (0x03 << 6) | 0x29 = 0xE9.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t value = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // The size check keeps a sequence cut off at the end from being read past the text.
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(value);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Letters and digits: ASCII ones, and outside ASCII every character but the
// blocks of spaces, punctuation and symbols.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c <= 0xBF || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFE30 && c <= 0xFE4F) return false;
  // The gap between the two ranges, FF10 to FF19, holds the fullwidth digits, which are accepted.
  if ((c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20)) return false;
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;
  return true;
}

// What is settled about a subagent before the repository is touched. Part of `id` goes into both
// the branch and the folder name.
struct Planned {
  SubagentSpec spec;
  std::string name;
  std::string agent_id;
  model::ThreadAgentId id;
  std::string branch;
  fs::path worktree;
};

Error invalid_prefix(std::string_view shown) { return Error("Invalid branch_prefix `" + std::string(shown) + "`."); }

// The files the system wrote into the folder (a host's start writes its
// skills and MCP entry there), in the form status lines are compared in.
std::set<fs::path> system_files_in(const fs::path& cwd) {
  std::set<fs::path> out;
  auto add = [&](const std::vector<fs::path>& files) {
    for (const auto& file : files) {
      std::error_code ec;
      out.insert(fs::weakly_canonical(file, ec));
    }
  };
  add(common::agent::skills::system_skill_files(cwd));
  add(common::agent::mcp::system_project_configs(cwd));
  return out;
}

// Whether the folder holds nothing but what the system wrote there.
bool holds_only(const fs::path& dir, const std::set<fs::path>& system_files) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Real directories are only descended into, so a tree of empty folders still counts as empty.
    // A symlink to a directory is judged as an entry of its own.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    std::error_code canon;
    if (!system_files.count(fs::weakly_canonical(it->path(), canon))) return false;
  }
  // A folder that could not be read to the end is reported as holding other things, which makes
  // the caller refuse it.
  return !ec;
}

// The status lines of changes that are the user's: untracked files the
// system wrote do not count.
bool has_user_changes(const std::string& status, const fs::path& root, const std::set<fs::path>& system_files) {
  std::size_t start = 0;
  while (start < status.size()) {
    std::size_t end = status.find('\n', start);
    if (end == std::string::npos) end = status.size();
    const std::string_view line = std::string_view(status).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Only untracked entries can be excused. A changed tracked file, such as " M notes.txt",
    // counts as the user's even if the system wrote it.
    if (line.starts_with("?? ")) {
      std::error_code ec;
      if (system_files.count(fs::weakly_canonical(root / fs::path(std::string(line.substr(3))), ec))) continue;
    }
    return true;
  }
  return false;
}

// Removes `dir` and then its parent when they are empty.
void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  // A folder that still has content stays, and then its parent is not looked at either.
  if (fs::is_empty(dir, ec) && !ec && fs::remove(dir, ec)) {
    const fs::path parent = dir.parent_path();
    if (fs::is_empty(parent, ec) && !ec) fs::remove(parent, ec);
  }
}

}  // namespace

// Takes the first eight hex digits and skips other characters: "12ab-34cd-56ef" gives "12ab34cd".
// A text with fewer digits gives a shorter result.
std::string short_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() == 8) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
  }
  return out;
}

// Trims blanks first and slashes second: " /team/a/ " becomes "team/a", while "/ team" keeps its
// inner space and is refused. This is a first filter; git's own ref rules are applied later to the
// whole branch name.
std::optional<std::string> normalized_branch_prefix(std::string_view prefix) {
  std::string_view text = common::unicode::trim(prefix);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text.find("..") != std::string_view::npos) return std::nullopt;
  for (char32_t c : scalars(text))
    if (is_control(c) || c == ' ' || c == ':' || c == '\\' || c == 0xA0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
      return std::nullopt;
  return std::string(text);
}

// The trimmed name is returned even with an error, and only the first broken rule is reported.
// Length counts characters, not bytes, so a lone "é" is one character and too short.
CheckedName check_subagent_name(std::string_view given) {
  CheckedName checked{std::string(common::unicode::trim(given)), std::nullopt};
  const auto chars = scalars(checked.name);
  if (chars.size() < 2 || chars.size() > 64) {
    checked.error = "Subagent name must be 2-64 characters.";
  } else if (std::any_of(chars.begin(), chars.end(),
                         [](char32_t c) { return is_control(c) || c == '/' || c == '\\'; })) {
    checked.error = "Subagent name `" + checked.name + "` contains unsupported characters.";
  } else if (std::none_of(chars.begin(), chars.end(), is_letter_or_digit)) {
    checked.error = "Subagent name `" + checked.name + "` must contain at least one letter or number.";
  }
  return checked;
}

asio::awaitable<InitializedSubagents> initialize_subagent_worktrees(fs::path cwd, std::vector<SubagentSpec> agents,
                                                                    std::optional<std::string> branch_prefix,
                                                                    MultiAgentTurnMode mode) {
  {
    // A failed start, a timeout and a non-zero exit all lead to the same message that git was not
    // found.
    auto probing = git({"--version"}, "run git --version");
    std::optional<GitResult> probe;
    try {
      GitResult got = co_await std::move(probing);
      probe = std::move(got);
    } catch (const Error&) {
    }
    if (!probe || !probe->ok) throw Error("Git is required to initialize subagents, but `git` was not found on PATH.");
  }

  // Everything that can refuse the call without looking at the repository.
  const std::string given_prefix(branch_prefix.value_or(std::string(kDefaultBranchPrefix)));
  std::optional<std::string> prefix = normalized_branch_prefix(given_prefix);
  if (!prefix) throw invalid_prefix(common::unicode::trim(given_prefix));
  // One turn id is shared by the subagents of this call: its short form goes into the branches,
  // its full form names the folder that holds the worktrees.
  const auto turn_id = model::MultiAgentTurnId::random();
  const std::string turn_short = short_id(turn_id.text());
  std::vector<Planned> planned;
  for (auto& spec : agents) {
    CheckedName name = check_subagent_name(spec.name);
    if (name.error) throw Error(*name.error);
    auto resolved = common::resources::resolve_agent_id(spec.agent_kind);
    if (!resolved) throw Error(resolved.error());
    if (auto runnable = common::resources::validate_acp_runtime_agent(*resolved); !runnable)
      throw Error(runnable.error());
    Planned plan{std::move(spec), std::move(name.name), *resolved, model::ThreadAgentId::random(), {}, {}};
    const std::string agent_short = short_id(plan.id.text());
    const std::string slug = common::workspace::threads::runtime::slugify(plan.name);
    // With prefix "team", turn "12ab34cd", slug "fix" and agent "0f9e8d7c" this is
    // "team/12ab34cd/fix-0f9e8d7c". The agent part keeps two subagents with the same name apart.
    plan.branch = *prefix + "/" + turn_short + "/" + slug + "-" + agent_short;
    plan.worktree = fs::path(slug + "-" + agent_short);  // made absolute once the root is known
    planned.push_back(std::move(plan));
  }
  // Every branch is checked before the first change, so a bad one leaves nothing behind. The other
  // parts are generated here, so a refusal is reported against the prefix.
  for (const auto& plan : planned) {
    auto checking = git({"check-ref-format", "--branch", plan.branch}, "run git check-ref-format");
    GitResult checked = co_await std::move(checking);
    if (!checked.ok) throw invalid_prefix(*prefix);
  }

  // The repository: an existing one must be clean; a plain folder becomes
  // one only while it is empty, so that nothing of the user's is committed.
  InitializedSubagents made;
  // Stays empty when git names no top level; the folder is then handled as a plain one.
  std::optional<std::string> top;
  try {
    auto finding = git_output(cwd, {"rev-parse", "--show-toplevel"});
    std::string found = co_await std::move(finding);
    top = std::move(found);
  } catch (const Error&) {
  }
  const std::string dirty =
      "Workspace has uncommitted or untracked changes. Commit, stash, or clean the workspace before initializing "
      "subagents.";
  const std::set<fs::path> system_files = system_files_in(cwd);
  if (!top) {
    if (!holds_only(cwd, system_files)) throw Error(dirty);
    auto initializing = git(in_dir(cwd, {"init"}), "git init " + lossy(cwd));
    GitResult init = co_await std::move(initializing);
    if (!init.ok) throw Error("git init failed in " + lossy(cwd) + ": " + init.err);
    // The cleanup deletes .git on the strength of this flag, so it is set only after init has
    // succeeded.
    made.created_repository = true;
    // What the system wrote stays out of the repository's commits.
    const std::vector<fs::path> excluded(system_files.begin(), system_files.end());
    common::agent::git_exclude::exclude(cwd, excluded);
  }
  std::optional<fs::path> made_base_dir;
  // co_await is not allowed inside a catch handler, so the exception is kept here and the cleanup
  // runs after the try block.
  std::exception_ptr failed;
  try {
    if (!top) {
      auto finding = git_output(cwd, {"rev-parse", "--show-toplevel"});
      std::string found = co_await std::move(finding);
      top = std::move(found);
    }
    made.root = common::workspace::manager::normalize_workspace_cwd(fs::path(*top));
    // Runs at the root, so changes outside `cwd` count too. Listing untracked files one by one,
    // not as folders, is what lets them be matched against the system's files.
    auto listing = git_output(made.root, {"status", "--porcelain=v1", "--untracked-files=all"});
    std::string status = co_await std::move(listing);
    if (has_user_changes(status, made.root, system_files)) throw Error(dirty);

    std::optional<std::string> base;
    try {
      auto reading = git_output(made.root, {"rev-parse", "--verify", "HEAD"});
      std::string head = co_await std::move(reading);
      base = std::move(head);
    } catch (const Error&) {
    }
    // No HEAD commit exists yet, and the worktrees need one to start from. The -c options set the
    // author for this command only, without touching the user's git configuration.
    if (!base) {
      auto committing =
          git(in_dir(made.root, {"-c", "user.name=Hollowmere", "-c", "user.email=" + std::string(kCommitEmail),
                                 "commit", "--allow-empty", "-m", "Initialize workspace for Hollowmere subagents"}),
              "create initial git commit in " + lossy(made.root));
      GitResult commit = co_await std::move(committing);
      if (!commit.ok) throw Error("git initial commit failed in " + lossy(made.root) + ": " + commit.err);
      // Set before the hash is read, so that a failure in that read also undoes the commit.
      made.created_first_commit = true;
      auto reading = git_output(made.root, {"rev-parse", "--verify", "HEAD"});
      std::string head = co_await std::move(reading);
      base = std::move(head);
    }

    const fs::path base_dir = common::workspace::threads::runtime::subagent_worktree_root(made.root) / turn_id.text();
    std::error_code ec;
    fs::create_directories(base_dir, ec);
    if (ec)
      throw Error("create worktree base " + lossy(base_dir), std::make_exception_ptr(common::OsError(ec.value())));
    made_base_dir = base_dir;

    std::vector<model::ThreadAgentId> ids;
    for (auto& plan : planned) {
      const fs::path worktree = base_dir / plan.worktree;
      // Uses the hash read earlier, not the name HEAD, so the subagents start from the same commit
      // even if HEAD moves meanwhile.
      auto adding = git(in_dir(made.root, {"worktree", "add", "-b", plan.branch, worktree.string(), *base}),
                        "create git worktree " + lossy(worktree));
      GitResult added = co_await std::move(adding);
      if (!added.ok) throw Error("git worktree add failed for " + lossy(worktree) + ": " + added.err);
      std::optional<std::string> task;
      // A task of blanks only counts as none; any other task is kept untrimmed.
      if (plan.spec.task && !common::unicode::trim(*plan.spec.task).empty()) task = plan.spec.task;
      ids.push_back(plan.id);
      // Recorded only after git has added the worktree; the cleanup works from this list.
      made.agents.push_back(ThreadAgent::ready(plan.id, turn_id, plan.name, plan.agent_id, plan.spec.profile_id,
                                               plan.branch, lossy(worktree), std::move(task)));
    }
    made.turn = MultiAgentTurn::make(turn_id, mode, std::move(ids));
  } catch (const Error&) {
    failed = std::current_exception();
  }
  if (failed) {
    // The root is still empty when the failure came before it was determined.
    fs::path repository = made.root.empty() ? cwd : made.root;
    auto cleaning =
        cleanup_created_worktrees(repository, made.agents, made.created_repository, made.created_first_commit);
    co_await std::move(cleaning);
    // Covers a failure before the first agent was recorded, when the cleanup has no worktree path
    // from which to find this folder.
    if (made_base_dir) remove_if_empty(*made_base_dir);
    std::rethrow_exception(failed);
  }
  co_return made;
}

asio::awaitable<void> cleanup_created_worktrees(fs::path repository, std::vector<ThreadAgent> agents,
                                                bool remove_repository, bool remove_first_commit) {
  // Undoes the agents in reverse order of creation. The worktree goes before its branch, because
  // git refuses to delete a branch that is checked out in a worktree; --force and -D drop changes
  // and unmerged commits as well.
  for (auto it = agents.rbegin(); it != agents.rend(); ++it) {
    for (std::vector<std::string> args : {std::vector<std::string>{"worktree", "remove", "--force", it->worktree},
                                          std::vector<std::string>{"branch", "-D", it->branch}}) {
      // Errors are swallowed per command and exit codes ignored, so one failed step does not stop
      // the rest.
      try {
        auto running = git(in_dir(repository, std::move(args)), "run git");
        co_await std::move(running);
      } catch (const Error&) {
      }
    }
  }
  // The turn's folder under the data directory goes with its worktrees.
  std::set<fs::path> folders;
  // The set reduces worktrees with a common parent to one folder.
  for (const auto& agent : agents) folders.insert(fs::path(agent.worktree).parent_path());
  for (const auto& folder : folders) remove_if_empty(folder);
  if (remove_repository) {
    std::error_code ec;
    // Only the .git folder goes; the files beside it stay. The first commit disappears with it,
    // which is why the two flags are alternatives.
    fs::remove_all(repository / ".git", ec);
  } else if (remove_first_commit) {
    // A repository that had no commit gets none from a call that failed.
    try {
      // Deletes the branch ref that HEAD points to and leaves the working files alone.
      auto unborn = git(in_dir(repository, {"update-ref", "-d", "HEAD"}), "run git update-ref");
      co_await std::move(unborn);
    } catch (const Error&) {
    }
  }
}

}  // namespace server::mcp::subagent_worktrees
