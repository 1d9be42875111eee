#pragma once

// The installer's window commands: "dadudari_manifest" and "dadudari_plan",
// which answer at once, and the scans and the install run, which are tasks.
// The desktop program and the test probe call the same bodies; only the
// probe plans for another platform or another manifest.

#include "common/json.hpp"
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/dadudari/run.hpp"
#include "hollowmere_desktop/dadudari/scan.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::dadudari {

using CommandContext = ScanSource;

using LoopCommandBody = commands::Answer (*)(const CommandContext&, const common::Json& args);

// dadudari_manifest, dadudari_plan; null for other names.
LoopCommandBody loop_command(std::string_view name);

// dadudari_scan, scan_tunnel_status, start_dadudari_install and
// cancel_dadudari_install, given the program's host and its run state.
using TaskCommandBody = boost::asio::awaitable<commands::Answer> (*)(const RunHost&, DadudariRunState&,
                                                                     common::Json args);
// Null for other names.
TaskCommandBody task_command(std::string_view name);

}  // namespace hollowmere_desktop::dadudari
