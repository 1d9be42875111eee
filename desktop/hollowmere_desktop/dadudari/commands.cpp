#include "hollowmere_desktop/dadudari/commands.hpp"

#include "common/blocking.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <variant>

namespace hollowmere_desktop::dadudari {

namespace {

namespace asio = boost::asio;
using commands::Answer;
using common::Json;

Manifest load(const CommandContext& context) { return context.load(); }

Answer manifest_command(const CommandContext& context, const Json&) {
  try {
    return Answer::result(manifest_summary(load(context)));
  } catch (const common::Error& e) {
    return Answer::error(e.message());
  }
}

// The body's reading of "choices", with the shell's wording on failure.
std::optional<DadudariChoices> read_choices(const Json& args, std::string_view command, Answer& refused) {
  try {
    return DadudariChoices::from_command(args.at("choices"));
  } catch (const std::exception& e) {
    refused = Answer::error(fmt::format("invalid args `choices` for command `{}`: {}", command, e.what()));
    return std::nullopt;
  }
}

Answer plan_command(const CommandContext& context, const Json& args) {
  Answer refused;
  const std::optional<DadudariChoices> read = read_choices(args, "dadudari_plan", refused);
  if (!read) return refused;
  const DadudariChoices& choices = *read;
  try {
    const Manifest manifest = load(context);
    return Answer::result(plan_json(plan_from_manifest(manifest, choices, context.platform)));
  } catch (const common::Error& e) {
    return Answer::error(e.message());
  }
}

// A command's answer from its work; a failure is its outermost message.
asio::awaitable<Answer> answer_of(asio::awaitable<Json> work) {
  std::optional<Json> answer;
  std::string failure;
  try {
    answer = co_await std::move(work);
  } catch (const std::exception&) {
    failure = onboarding::outermost_message(std::current_exception());
  }
  if (!answer) co_return Answer::error(failure);
  co_return Answer::result(std::move(*answer));
}

asio::awaitable<Json> tunnel_reports_json(ScanSource source, Json settings, DadudariChoices choices) {
  auto scan = scan_tunnel_reports(std::move(source), std::move(settings), std::move(choices));
  std::vector<DadudariItemReport> reports = co_await std::move(scan);
  co_return reports_json(reports);
}

asio::awaitable<Answer> scan_command(const RunHost& host, DadudariRunState&, Json args) {
  Answer refused;
  std::optional<DadudariChoices> choices = read_choices(args, "dadudari_scan", refused);
  if (!choices) co_return refused;
  auto answer = answer_of(scan_with_progress(host.source, host.emit, args["settings"], std::move(*choices)));
  Answer done = co_await std::move(answer);
  co_return done;
}

asio::awaitable<Answer> tunnel_status_command(const RunHost& host, DadudariRunState&, Json args) {
  Answer refused;
  std::optional<DadudariChoices> choices = read_choices(args, "scan_tunnel_status", refused);
  if (!choices) co_return refused;
  auto answer = answer_of(tunnel_reports_json(host.source, args["settings"], std::move(*choices)));
  Answer done = co_await std::move(answer);
  co_return done;
}

constexpr std::chrono::milliseconds kPredecessorPoll{50};

// Sets the run's "ended" however its task leaves, also when it is dropped.
struct EndedMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndedMark() { ended->store(true); }
};

asio::awaitable<void> run_task(RunHost host, DadudariChoices choices, std::string run_id, Json settings,
                               std::set<std::string> skipped, std::shared_ptr<DadudariRunControl> control,
                               std::shared_ptr<DadudariRunControl> replaced, std::shared_ptr<DadudariRunSlot> slot) {
  EndedMark mark{control->ended};
  if (replaced) {
    // Unconditionally: a run replaced in turn still holds back the next one
    // until the run before it has ended.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (!replaced->ended->load()) {
      timer.expires_after(kPredecessorPoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    replaced.reset();
  }
  std::string status;
  std::optional<std::string> failure;
  try {
    auto run = run_dadudari_install(host, std::move(choices), run_id, std::move(settings), control->cancel,
                                    std::move(skipped));
    status = co_await std::move(run);
  } catch (const std::exception&) {
    failure = onboarding::outermost_message(std::current_exception());
    status = "error";
  }
  if (failure && is_active_run(*slot, run_id))
    emit_progress_event(host.emit, run_id, "dadudari", "Dadudari", DadudariItemStatus::Error, failure);
  if (finish_active_run(*slot, run_id)) {
    Json complete = Json::object();
    complete["runId"] = run_id;
    complete["status"] = status;
    try {
      host.emit(std::string(kCompleteEvent), std::move(complete));
    } catch (const std::exception&) {
      // The window is gone; nothing waits for this event.
    }
  }
}

asio::awaitable<Answer> start_command(const RunHost& host, DadudariRunState& state, Json args) {
  Answer refused;
  std::optional<DadudariChoices> choices = read_choices(args, "start_dadudari_install", refused);
  if (!choices) co_return refused;
  std::optional<std::string> wanted_id;
  if (args.contains("runId") && args["runId"].is_string()) wanted_id = args["runId"].get<std::string>();
  std::set<std::string> skipped;
  if (args.contains("skippedItemIds") && args["skippedItemIds"].is_array())
    for (const auto& id : args["skippedItemIds"])
      if (id.is_string()) skipped.insert(id.get<std::string>());

  // The slot is taken before the settings change, so that a refused start
  // changes nothing. A run that was asked to stop only winds down: a new one
  // takes its place and waits for it.
  const std::string run_id = normalize_run_id(wanted_id);
  auto control = std::make_shared<DadudariRunControl>();
  control->run_id = run_id;
  std::shared_ptr<DadudariRunControl> replaced;
  bool refused_run = false;
  {
    std::lock_guard lock(state.slot->lock);
    refused_run = state.slot->active && !state.slot->active->cancel->load();
    if (!refused_run) replaced = std::exchange(state.slot->active, control);
  }
  if (refused_run) co_return Answer::error(std::string(kAnotherRunText));

  Json patch = args["settingsPatch"];
  auto patching = commands::patch_settings(std::move(patch));
  auto outcome = co_await std::move(patching);
  if (!outcome) {
    finish_active_run(*state.slot, run_id);
    co_return Answer::error(outcome.error().what());
  }
  Json settings = outcome->settings;
  if (!host.spawn(run_task(host, std::move(*choices), run_id, settings, std::move(skipped), control,
                           std::move(replaced), state.slot)))
    finish_active_run(*state.slot, run_id);
  co_return Answer::result(std::move(settings));
}

asio::awaitable<Answer> cancel_command(const RunHost&, DadudariRunState& state, Json) {
  {
    std::lock_guard lock(state.slot->lock);
    if (state.slot->active) state.slot->active->cancel->store(true);
  }
  co_return Answer::result(nullptr);
}

}  // namespace

TaskCommandBody task_command(std::string_view name) {
  if (name == "dadudari_scan") return scan_command;
  if (name == "scan_tunnel_status") return tunnel_status_command;
  if (name == "start_dadudari_install") return start_command;
  if (name == "cancel_dadudari_install") return cancel_command;
  return nullptr;
}

LoopCommandBody loop_command(std::string_view name) {
  if (name == "dadudari_manifest") return manifest_command;
  if (name == "dadudari_plan") return plan_command;
  return nullptr;
}

}  // namespace hollowmere_desktop::dadudari
