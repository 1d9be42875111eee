#pragma once

// The hm-tui program: resolve the service, then print the one-shot summary
// (--once). Every failure is one line "hm-tui: <error>" on standard error and
// exit status 2.

#include "hm_client/endpoint.hpp"
#include "hm_tui/data.hpp"

#include <ostream>
#include <string>

namespace hm_tui::main {

// "endpoint: ...", "service: ...", "channels: N tunnels: N agents: N sessions: N".
std::string once_text(const hm_client::endpoint::ServerEndpoint& endpoint, const data::DashboardSnapshot& snapshot);

// The whole program; returns the exit status.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace hm_tui::main
