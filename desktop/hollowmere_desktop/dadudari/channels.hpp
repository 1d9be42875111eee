#pragma once

// The channel plug-in item: every chat-platform plug-in the user chose,
// checked or installed one after the other, each with events of its own.

#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"
#include "hollowmere_desktop/dadudari/script.hpp"

#include <boost/asio/awaitable.hpp>

#include <set>
#include <string>

namespace hollowmere_desktop::dadudari::channels {

// "channels.plugins." + channel id: names one plug-in in events and skips.
std::string plugin_item_id(std::string_view channel);

// How many of the chosen channels' plug-ins are ready (a repeated one counts twice).
std::size_t ready_channel_plugins(const DadudariChoices& choices);

// Never fails: a plug-in that fails is counted in the summary.
boost::asio::awaitable<DadudariItemReport> run_channel_plugins_item(EventSink sink, std::string run_id,
                                                                    DadudariItem item, DadudariChoices choices,
                                                                    CancelFlag cancel, std::set<std::string> skipped);

}  // namespace hollowmere_desktop::dadudari::channels
