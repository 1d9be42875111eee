#include "hollowmere_desktop/dadudari/channels.hpp"

#include "hollowmere_desktop/dadudari/managed.hpp"
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"
#include "hollowmere_desktop/onboarding/plugin_install.hpp"

#include <fmt/format.h>

#include <utility>

namespace hollowmere_desktop::dadudari::channels {

namespace asio = boost::asio;
namespace plugin_install = onboarding::plugin_install;

std::string plugin_item_id(std::string_view channel) { return "channels.plugins." + std::string(channel); }

std::size_t ready_channel_plugins(const DadudariChoices& choices) {
  std::size_t ready = 0;
  for (const auto& channel : choices.channels)
    if (plugin_install::check_plugin_status_sync(channel) == "ready") ++ready;
  return ready;
}

asio::awaitable<DadudariItemReport> run_channel_plugins_item(EventSink sink, std::string run_id, DadudariItem item,
                                                             DadudariChoices choices, CancelFlag cancel,
                                                             std::set<std::string> skipped) {
  if (choices.channels.empty()) co_return report_with(item, DadudariItemStatus::Skipped, "No channel plugins selected");
  const std::optional<std::string> run(run_id);
  std::size_t attempted = 0;
  std::size_t failed = 0;
  for (const auto& channel : choices.channels) {
    if (cancel && cancel->load()) co_return report_with(item, DadudariItemStatus::Skipped, "Cancelled");
    const std::string id = plugin_item_id(channel);
    if (skipped.contains(id)) {
      emit_progress_event(sink, run, id, channel, DadudariItemStatus::Skipped, "Skipped for now");
      continue;
    }
    ++attempted;
    if (plugin_install::check_plugin_status_sync(channel) == "ready") {
      emit_progress_event(sink, run, id, channel, DadudariItemStatus::Ok, channel + " plugin already installed");
      continue;
    }
    const std::optional<common::resources::PluginDef> entry = plugin_install::find_catalog_entry(channel);
    if (!entry) {
      emit_progress_event(sink, run, id, channel, DadudariItemStatus::Error,
                          "channel plugin '" + channel + "' not found in registry");
      ++failed;
      continue;
    }
    const std::string& name = entry->name;
    emit_progress_event(sink, run, id, name, DadudariItemStatus::Running, "Installing " + name + " plugin");
    auto step = [&sink, &run, &id, &name](std::string text) {
      emit_progress_event(sink, run, id, name, DadudariItemStatus::Running, std::move(text));
    };
    std::optional<std::string> failure;
    try {
      auto install = plugin_install::run_install_inner_with_progress(channel, step, managed::cancel_check(cancel));
      const plugin_install::InstallPluginResponse response = co_await std::move(install);
      if (!response.success) failure = response.message;
    } catch (const std::exception&) {
      failure = onboarding::outermost_message(std::current_exception());
    }
    if (failure) {
      emit_progress_event(sink, run, id, name, DadudariItemStatus::Error, *failure);
      ++failed;
    } else {
      emit_progress_event(sink, run, id, name, DadudariItemStatus::Ok, "Plugin is installed");
    }
  }
  if (failed > 0) {
    DadudariItemReport report = report_with(
        item, DadudariItemStatus::Error, fmt::format("{} of {} channel plugins failed to install", failed, attempted));
    report.found.actions = {"install"};
    co_return report;
  }
  if (attempted > 0) co_return report_with(item, DadudariItemStatus::Ok, "Channel plugins are ready");
  co_return report_with(item, DadudariItemStatus::Skipped, "All selected channel plugins were skipped");
}

}  // namespace hollowmere_desktop::dadudari::channels
