#pragma once

// Running one platform script of an item: its command line and DADUDARI_*
// environment, its time limit and cancel flag, the end of its whole process
// group, and its verdict, the last line of its standard output that begins
// with "{".

#include "common/process/spawn.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::dadudari {

// Set once by whoever cancels a run; read by everything the run drives.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a script prints as its result.
struct ScriptOutput {
  std::string status;
  ItemFindings found;
};

// How long the exit check sleeps between polls.
inline constexpr std::chrono::milliseconds kScriptPoll{200};
// What is kept of each output stream: its last bytes; what came before is
// read and dropped, and the log says how much.
inline constexpr std::size_t kScriptStreamLimit = 1024 * 1024;
// How long the output readers may go on after the script exited (something
// it started may hold the pipes) before its group is ended.
inline constexpr std::chrono::seconds kScriptReaderGrace{2};
// How much of an unreadable result line an error quotes.
inline constexpr std::size_t kQuotedLineLimit = 200;

struct CommandOutput {
  common::process::spawn::ExitStatus status = common::process::spawn::ExitStatus::exited(0);
  std::string out;
  std::string err;
};

// Runs `command` as the leader of its own process group until it exits, the
// time limit passes ("dadudari script timed out") or the flag is set
// ("cancelled"); the group is ended in every case.
boost::asio::awaitable<CommandOutput> run_command_with_cancel(common::process::spawn::Command command,
                                                              std::chrono::milliseconds timeout, CancelFlag cancel);

// Sets the DADUDARI_* variables of one item on `command`. Throws
// "dadudari source '<name>' not found".
void apply_dadudari_env(common::process::spawn::Command& command, const Manifest& manifest, const DadudariPaths& paths,
                        const DadudariItem& item, const DadudariChoices& choices);

// The program and arguments of a script on `platform`.
common::process::spawn::Command script_command(std::string_view platform, const std::filesystem::path& script,
                                               const std::vector<std::string>& args);

// The verdict in a finished script's output (steps after the run).
ScriptOutput read_script_output(std::string_view out, std::string_view err, const std::vector<std::string>& keys);

// Runs `relative_path` (under paths.root) for `item`. Errors carry their
// chain; callers show the outermost message ("script not found: <path>",
// "running dadudari script", "parsing script JSON: <line>", "script did not
// emit JSON[: <redacted stderr>]").
boost::asio::awaitable<ScriptOutput> run_script(const Manifest& manifest, const DadudariPaths& paths,
                                                const DadudariItem& item, const DadudariChoices& choices,
                                                const PlatformScript& script, std::string platform,
                                                std::string relative_path, CancelFlag cancel);

// The script's word as a status: the seven it may give, anything else error.
DadudariItemStatus script_status(std::string_view word);
DadudariItemReport report_from_script(const DadudariItem& item, ScriptOutput output);
// Guidance in place of a failing verdict for Git, Node.js, Tailscale and
// (outside managed mode) cloudflared.
DadudariItemReport apply_manual_guidance(DadudariItemReport report, const DadudariItem& item,
                                         const DadudariChoices& choices);

}  // namespace hollowmere_desktop::dadudari
