#pragma once

// The items the system keeps in its own data directory: the portable Node.js
// and Git of the managed toolchain, and npm packages in a dependency folder
// of their own under <data>/plugins.

#include "common/toolchain.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"
#include "hollowmere_desktop/dadudari/script.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace hollowmere_desktop::dadudari::managed {

inline constexpr std::string_view kNodeItem = "essentials.node";
inline constexpr std::string_view kGitItem = "essentials.git";
inline constexpr std::string_view kGitNotNeeded = "Portable toolchain does not require Git on this platform";

// The flag as the installs poll it; an absent flag never stops.
common::install_callbacks::CancelCheck cancel_check(const CancelFlag& cancel);

DadudariItemReport report_from_managed_tool_status(const DadudariItem& item,
                                                   const common::toolchain::ManagedToolStatus& status);

// The manifest source the choices name (else "global"), as a Node.js source.
// Throws "dadudari source '<name>' not found".
common::toolchain::NodeSource node_source_for_choices(const Manifest& manifest, const DadudariChoices& choices);

// <data>/plugins/<plugin_dependency>. Throws "managed item '<id>' has no dependency id".
std::filesystem::path managed_item_dependency_dir(const DadudariItem& item);

// None unless the portable toolchain is wanted and the item is Node.js or Git.
boost::asio::awaitable<std::optional<DadudariItemReport>> scan_managed_toolchain_item(DadudariItem item,
                                                                                      DadudariChoices choices,
                                                                                      std::string platform);

// The same items installed: the managed Node.js from the choices' source,
// Git skipped outside Windows. Throws the install's error ("install
// cancelled", "checksum mismatch for ...", ...).
boost::asio::awaitable<std::optional<DadudariItemReport>> execute_managed_toolchain_item(
    const Manifest& manifest, DadudariItem item, DadudariChoices choices, std::string platform, CancelFlag cancel,
    ItemProgress progress);

// Reads files only.
DadudariItemReport scan_managed_npm_package_item(const DadudariItem& item);

// Installs a missing package into a staging copy of its folder, which
// replaces the folder only once npm succeeded, so a cancel or a failure
// leaves the folder as it was. Progress goes out as the item's events.
// Throws the install's error.
boost::asio::awaitable<DadudariItemReport> run_managed_npm_package_item(EventSink sink, std::string run_id,
                                                                        DadudariItem item, CancelFlag cancel,
                                                                        std::chrono::seconds limit);

}  // namespace hollowmere_desktop::dadudari::managed
