#pragma once

// The dashboard data and the open popup as styled lines: one row per record
// (agent host, tunnel, channel, terminal session, agent, workspace), and
// every line of the settings and runtime-status popups. Pure: they read the
// app and change nothing.

#include "hm_client/runtime/types.hpp"
#include "hm_client/sessions/types.hpp"
#include "hm_client/workspaces.hpp"
#include "hm_tui/app.hpp"
#include "hm_tui/canvas.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace hm_tui::render::rows {

canvas::Line agent_row(const hm_client::runtime::types::AgentRuntime& agent);
canvas::Line tunnel_row(const hm_client::runtime::types::TunnelRuntime& tunnel);
canvas::Line channel_row(const hm_client::runtime::types::ChannelRuntime& channel);
canvas::Line session_row(const hm_client::sessions::types::SessionListItem& session);
canvas::Line agent_info_row(const hm_client::runtime::types::AgentInfo& agent);
canvas::Line workspace_row(const hm_client::workspaces::WorkspaceItem& workspace);

}  // namespace hm_tui::render::rows

namespace hm_tui::render {

// A popup line: its spans and the style of the whole row (the highlight).
struct PopupLine {
  canvas::Line spans;
  canvas::Style style;
};

// A row that cannot be chosen: the same texts, no colour, bold and dim.
canvas::Line readonly_option_row(canvas::Line spans);
std::vector<canvas::Line> popup_detail_lines(const std::vector<std::string>& texts);
// The text of item `index` of the open popup's list, as its row shows it.
std::string popup_item_text(const app::TuiApp& app, std::size_t index);
// The open popup's lines with at most `fit` item rows; none without a popup.
std::vector<PopupLine> command_popup_lines(const app::TuiApp& app, std::size_t fit);

// The status words of the records, as the rows and details show them.
std::string tunnel_status_word(const hm_client::runtime::types::TunnelStatus& status);
std::string channel_status_word(hm_client::runtime::types::ChannelStatus status);

}  // namespace hm_tui::render
