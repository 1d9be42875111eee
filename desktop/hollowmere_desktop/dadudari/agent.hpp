#pragma once

// The coding-agent program items ("agents.<key>.cli"): their state comes from
// agent detection, and a missing one is installed with npm, globally or into
// the managed npm folder.

#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"
#include "hollowmere_desktop/dadudari/script.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::dadudari::agent {

// The key of an agent item's id ("agents.qwen-code.cli" gives "qwen-code");
// none for other ids.
std::optional<std::string> agent_key(std::string_view item_id);

// ["manual"], the native installer line and, for Kiro and Cursor, their page.
DadudariItemReport apply_agent_manual_guidance(DadudariItemReport report, std::string_view key);

// Never fails: a failed detection counts as nothing selected.
boost::asio::awaitable<DadudariItemReport> scan_agent_cli_item(DadudariItem item, std::string key,
                                                               DadudariChoices choices);

// Check, npm install of a missing agent, check again. Every failure is a
// report with status error. Each npm run may take up to `limit`, the
// installer's time limit of every step.
boost::asio::awaitable<DadudariItemReport> execute_agent_cli_item(DadudariItem item, std::string key,
                                                                  DadudariChoices choices, CancelFlag cancel,
                                                                  ItemProgress progress, std::chrono::seconds limit);

// The checks of several agents at once, in the order of `keys`; keys without
// an item are passed over. Throws "parsing dadudari/settings.toml".
boost::asio::awaitable<std::vector<DadudariItemReport>> scan_agent_cli_reports(std::vector<std::string> keys,
                                                                               DadudariChoices choices);

}  // namespace hollowmere_desktop::dadudari::agent
