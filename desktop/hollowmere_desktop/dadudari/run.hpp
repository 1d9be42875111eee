#pragma once

// The install run: one background task per "start_dadudari_install" that
// brings the planned items to a usable state one after the other, skips the
// dependants of what is not ready, and can be cancelled; and the execution
// of one item inside it.

#include "common/json.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"
#include "hollowmere_desktop/dadudari/scan.hpp"
#include "hollowmere_desktop/dadudari/script.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace hollowmere_desktop::dadudari {

inline constexpr std::string_view kCompleteEvent = "dadudari-complete";
// A start while another run installs: the first goes on, as two runs at once
// would install into one folder and the second would cut the first short.
inline constexpr std::string_view kAnotherRunText =
    "Another install is already running. Wait for it to finish or cancel it, then start again.";

// One run, shared by the slot and the run's task.
struct DadudariRunControl {
  std::string run_id;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Set when the run's task has ended; a run that replaced this one waits
  // for it before its first item, so two runs never install into one folder.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// The one active run of the process. The lock is held only to swap the slot,
// compare an id or set a flag.
struct DadudariRunSlot {
  std::mutex lock;
  std::shared_ptr<DadudariRunControl> active;
};

struct DadudariRunState {
  std::shared_ptr<DadudariRunSlot> slot = std::make_shared<DadudariRunSlot>();
};

// What a run needs of its program: the window's events, a task of the
// program's runtime that outlives the command, and what to plan from.
struct RunHost {
  EventSink emit;
  std::function<bool(boost::asio::awaitable<void>)> spawn;
  ScanSource source;
};

// Trimmed; a blank or absent id becomes a new UUID.
std::string normalize_run_id(const std::optional<std::string>& run_id);
bool is_active_run(DadudariRunSlot& slot, const std::string& run_id);
// Empties the slot when it holds this run.
bool finish_active_run(DadudariRunSlot& slot, const std::string& run_id);

// "Installing cloudflared", "Downloading Node.js", "Installing localtunnel",
// else "Installing <label>".
std::string install_phase_message(const DadudariItem& item);

// One item brought to a usable state: the managed toolchain, the agent
// programs, else the check and, for a missing, outdated or broken item, its
// install script followed by a second check, which is what counts.
boost::asio::awaitable<DadudariItemReport> execute_item_with_cancel(ScanSource source, common::Json settings,
                                                                    std::string item_id, DadudariChoices choices,
                                                                    CancelFlag cancel, ItemProgress progress);

// The run's walk over the plan; the final status ("complete",
// "needs_input", "error", "cancelled"). Throws when the run fails as a whole.
boost::asio::awaitable<std::string> run_dadudari_install(RunHost host, DadudariChoices choices, std::string run_id,
                                                         common::Json settings, CancelFlag cancel,
                                                         std::set<std::string> skipped);

}  // namespace hollowmere_desktop::dadudari
