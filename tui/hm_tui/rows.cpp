/*
 * Builds the lines of the open popup from the app's snapshot and picker, with nothing cached
 * between calls. command_popup_lines is the way in: it writes a crumb line, a hint for settings,
 * and then the body for the current level through category_lines, item_lines or detail_of. A
 * category number and an item index travel through these functions, and settings_item or
 * status_item turns the pair into a row. Those indices refer to the full lists, while
 * popup_choices says which of them the filter leaves. The category numbers are positions shared by
 * the name tables and the switches, so they have to change together.
 */
#include "hm_tui/rows.hpp"

#include "hm_tui/text.hpp"

#include <algorithm>

namespace hm_tui::render {

using canvas::Color;
using canvas::Line;
using canvas::Span;
using canvas::Style;
namespace rt = hm_client::runtime::types;
namespace st = hm_client::sessions::types;

namespace {

// The positional values are foreground, background, bold and dim.
constexpr Style kPlain{};
constexpr Style kBold{Color::Default, Color::Default, true, false};
constexpr Style kDim{Color::Default, Color::Default, false, true};
constexpr Style kAccentBold{Color::Accent, Color::Default, true, false};
constexpr Style kAccent{Color::Accent, Color::Default, false, false};
constexpr Style kBoldDim{Color::Default, Color::Default, true, true};
// Sets only a background, so a selected row is marked by laying this over the style each span
// already has.
constexpr Style kHighlight{Color::Default, Color::Band, false, false};

Style bold_in(Color color) { return {color, Color::Default, true, false}; }
Style in(Color color) { return {color, Color::Default, false, false}; }

// Measures display columns rather than bytes, so that names with multi-byte or wide characters
// still line up. Text at or over the width comes back unchanged and is never cut: "direct" padded
// to 18 gains 12 blanks, a 20-column name gains none.
std::string padded(std::string text, std::size_t width) {
  const std::size_t w = text::display_width(text);
  if (w < width) text.append(width - w, ' ');
  return text;
}

// Only an absent value becomes the dash; a value that is present but empty stays empty.
std::string or_dash(const std::optional<std::string>& value) { return value.value_or("-"); }

// Goes by the position of the alternative in the status variant: 0 running, 1 awaiting approval, 2
// stopped, 3 failed. tunnel_status_word and the tunnel counts in status_value rely on the same
// order, so reordering the variant would change colours, words and counts without a compile error.
Color tunnel_color(const rt::TunnelStatus& status) {
  switch (status.value.index()) {
    case 0:
      return Color::Green;
    case 1:
      return Color::Yellow;
    case 2:
      return Color::Gray;
    default:
      return Color::Red;
  }
}

// NotStarted and Stopped share the grey of the default branch.
Color channel_color(rt::ChannelStatus status) {
  switch (status) {
    case rt::ChannelStatus::Spawning:
      return Color::Yellow;
    case rt::ChannelStatus::Running:
      return Color::Green;
    case rt::ChannelStatus::Crashed:
      return Color::Red;
    default:
      return Color::Gray;
  }
}

bool session_running(const st::SessionListItem& session) {
  return std::holds_alternative<st::PtyRunning>(session.status.value);
}

// The position in each table is the category number used throughout. category_lines indexes the
// tables up to app::kSettingsRows and app::kStatusRows, so neither constant may exceed the length
// of its table.
const char* const kSettingsCategories[] = {"agents", "profiles", "workspaces", "sessions", "done"};
const char* const kStatusCategories[] = {"channels", "tunnels", "agents", "sessions"};

// A category beyond the table gives an empty name instead of reading past its end.
std::string category_name(const app::PopupState& popup) {
  if (popup.settings) return popup.category < 5 ? kSettingsCategories[popup.category] : "";
  return popup.category < 4 ? kStatusCategories[popup.category] : "";
}

// Needs an open popup, since it dereferences app.popup unchecked. In Category mode the sessions
// list (3) is handled before editability is looked at, because resuming a session stays possible
// when the other settings are read-only.
const char* settings_hint(const app::TuiApp& app) {
  const auto& popup = *app.popup;
  const bool editable = app.agent_config_editable();
  if (popup.mode == app::PopupMode::Category) {
    if (popup.category == 3) return "sessions can be loaded anytime · select resumes · Esc returns";
    return editable ? "editable before first message · select applies · Esc returns"
                    : "read-only after chat starts or session is active · Esc returns";
  }
  return editable ? "editable before first message · Enter open/select · done returns"
                  : "read-only after chat starts; sessions stay loadable · done returns";
}

// The count and, when there is something to report, the summary of one
// runtime list.
Line status_value(const app::TuiApp& app, std::size_t category) {
  const auto& s = app.snapshot;
  std::size_t total = 0, count = 0;
  const char* word = "";
  Color color = Color::Default;
  // Trouble takes precedence: the good count is reported only when the bad one is zero. With 5
  // channels, 1 crashed and 3 running, the line reads "5  ·  1 crashed" in red, and the 3 running
  // ones are not mentioned.
  auto pick = [&](std::size_t bad, const char* bad_word, Color bad_color, std::size_t good, const char* good_word,
                  Color good_color) {
    if (bad > 0) {
      count = bad, word = bad_word, color = bad_color;
    } else {
      count = good, word = good_word, color = good_color;
    }
  };
  switch (category) {
    case 0: {
      total = s.channels.size();
      const auto crashed = std::count_if(s.channels.begin(), s.channels.end(),
                                         [](const auto& c) { return c.status == rt::ChannelStatus::Crashed; });
      const auto running = std::count_if(s.channels.begin(), s.channels.end(),
                                         [](const auto& c) { return c.status == rt::ChannelStatus::Running; });
      pick(crashed, "crashed", Color::Red, running, "running", Color::Green);
      break;
    }
    case 1: {
      total = s.tunnels.size();
      const auto failed =
          std::count_if(s.tunnels.begin(), s.tunnels.end(), [](const auto& t) { return t.status.value.index() == 3; });
      const auto running =
          std::count_if(s.tunnels.begin(), s.tunnels.end(), [](const auto& t) { return t.status.value.index() == 0; });
      pick(failed, "failed", Color::Red, running, "running", Color::Green);
      break;
    }
    case 2: {
      total = s.agents.size();
      // An agent counts as failed only when its failure text is present and not empty.
      const auto failed =
          std::count_if(s.agents.begin(), s.agents.end(), [](const auto& a) { return a.failed && !a.failed->empty(); });
      const auto busy = std::count_if(s.agents.begin(), s.agents.end(), [](const auto& a) { return a.busy; });
      pick(failed, "failed", Color::Red, busy, "busy", Color::Yellow);
      break;
    }
    case 3: {
      total = s.sessions.size();
      const auto running = std::count_if(s.sessions.begin(), s.sessions.end(), session_running);
      // Sessions have no failure count here, so the zero always leads to the running count.
      pick(0, "", Color::Default, running, "running", Color::Green);
      break;
    }
    default:
      break;
  }
  // The total is always shown, even when it is 0; the second span is added only for a count above
  // zero, so four idle agents without failures give just "4".
  Line value{{std::to_string(total), kDim}};
  if (count > 0) value.push_back({"  ·  " + std::to_string(count) + " " + word, in(color)});
  return value;
}

// Draws the top level of either popup, one line per category, and needs an open popup. Settings
// rows show the value in effect, status rows the summary from status_value.
std::vector<PopupLine> category_lines(const app::TuiApp& app) {
  const auto& popup = *app.popup;
  const bool editable = app.agent_config_editable();
  std::vector<PopupLine> out;
  const std::size_t rows = popup.settings ? app::kSettingsRows : app::kStatusRows;
  for (std::size_t i = 0; i < rows; ++i) {
    const bool on = i == popup.selected;
    const std::string mark = on ? "› " : "  ";
    const std::string name = popup.settings ? kSettingsCategories[i] : kStatusCategories[i];
    Line line;
    // The last settings row, "done", is an action without a value, so it gets no value span and is
    // dim unless selected.
    if (popup.settings && i == 4) {
      line = {{mark, kAccentBold}, {name, on ? kAccent : kDim}, {"  ", kPlain}};
    } else if (popup.settings && i < 3 && !editable) {
      // Only agents, profiles and workspaces (0 to 2) turn grey once the configuration is locked.
      // Sessions (3) falls through to the normal look because it can still be used.
      line = {{mark, kDim}, {name, kBoldDim}, {"  ", kPlain}, {app.agent_category_value(i), kBoldDim}};
    } else {
      line = {{mark, kAccentBold}, {name, on ? kAccentBold : kBold}, {"  ", kPlain}};
      if (popup.settings) {
        line.push_back({app.agent_category_value(i), kAccentBold});
      } else {
        for (auto& span : status_value(app, i)) line.push_back(std::move(span));
      }
    }
    out.push_back({std::move(line), {}});
    if (on) {
      // The highlight is applied after the line is complete, so that it reaches the mark and the
      // value too. It goes on the spans as well as on the row, whose style is kept separately.
      for (auto& span : out.back().spans) span.style = kHighlight.over(span.style);
      out.back().style = kHighlight;
    }
  }
  return out;
}

// Here index is a row of the displayed list, not always a position in the data. Profiles and
// sessions begin with a made-up row 0 ("direct" and "new"), so row 3 there is record 2, while
// agents and workspaces map one to one. Nothing is range-checked; callers must pass an index valid
// for the category.
Line settings_item(const app::TuiApp& app, std::size_t category, std::size_t index) {
  const auto& picker = app.picker;
  switch (category) {
    case 0:
      return rows::agent_info_row(picker.agents[index]);
    case 1:
      if (index == 0) return {{padded("direct", 18), kAccentBold}, {"no managed profile", kDim}};
      return {{padded(picker.profiles[index - 1].label, 18), kBold}, {picker.profiles[index - 1].provider_label, kDim}};
    case 2:
      return rows::workspace_row(picker.workspaces[index]);
    default: {
      if (index == 0) return {{padded("new", 10), kAccentBold}, {"start a new session", kDim}};
      const auto& item = *app.agent_session_items()[index - 1];
      // Active is tested first, so a session that is both active and archived reads "active".
      const std::string state = item.active ? "active" : item.archived ? "archived" : "saved";
      return {{padded(item.short_id, 10), kBold},
              {padded(state, 10), item.active ? kAccentBold : bold_in(Color::Gray)},
              {padded(item.agent_id, 12), kDim},
              {item.title, kPlain},
              {"  " + item.workspace, kDim}};
    }
  }
}

// Unlike settings_item there are no made-up rows, so index is directly the position in the
// snapshot's list. Each category other than 0 to 2 is taken as sessions, and the index must be in
// range.
Line status_item(const app::TuiApp& app, std::size_t category, std::size_t index) {
  const auto& s = app.snapshot;
  switch (category) {
    case 0:
      return rows::channel_row(s.channels[index]);
    case 1:
      return rows::tunnel_row(s.tunnels[index]);
    case 2:
      return rows::agent_row(s.agents[index]);
    default:
      return rows::session_row(s.sessions[index]);
  }
}

// An explicit selection wins over the session of the chat. With neither, the result is empty.
std::optional<std::string> current_session(const app::TuiApp& app) {
  if (app.selected_session) return app.selected_session;
  return app.chat.session_id;
}

// The window of `count` rows that `fit` rows show around the selected one.
std::pair<std::size_t, std::size_t> item_window(std::size_t count, std::size_t at, std::size_t fit) {
  // A list that fits is shown whole; this return also keeps count - fit below from wrapping
  // around.
  if (count <= fit) return {0, count};
  // Puts the selected row near the middle and then clamps at both ends. With 20 rows and a fit of
  // 8, row 10 gives a start of 6 (rows 6 to 13), row 2 gives 0, and row 18 gives 14, which is
  // pulled back to 12 so that the window stays full.
  std::size_t first = at > fit / 2 ? at - fit / 2 : 0;
  first = std::min(first, count - fit);
  return {first, fit};
}

// Converts an item index into its position among the filtered choices. A selection the filter has
// removed counts as position 0, which puts the window at the top.
std::size_t place_in(const std::vector<std::size_t>& choices, std::size_t selected) {
  const auto at = std::find(choices.begin(), choices.end(), selected);
  return at == choices.end() ? 0 : static_cast<std::size_t>(at - choices.begin());
}

// Draws the rows of one category inside the window around the selection. An empty list still
// yields one line, whose wording tells a list without entries from a filter without matches.
std::vector<PopupLine> item_lines(const app::TuiApp& app, std::size_t fit) {
  const auto& popup = *app.popup;
  const auto choices = app.popup_choices();
  std::vector<PopupLine> out;
  if (choices.empty()) {
    out.push_back({{{popup.filter.empty() ? "  no entries" : "  no entries match", kDim}}, {}});
    return out;
  }
  const auto [first, shown] = item_window(choices.size(), place_in(choices, popup.selected), fit);
  // The same three settings categories as in category_lines lose their colours when the
  // configuration is locked; the status popup is never greyed.
  const bool greyed = popup.settings && popup.category < 3 && !app.agent_config_editable();
  const Style mark_style = greyed ? kDim : kAccentBold;
  for (std::size_t at = first; at < first + shown; ++at) {
    // The window counts positions in choices, and this turns a position into the item index that
    // the rows and the selection use. If the filter leaves items 2, 5 and 9, position 1 is item 5.
    const std::size_t i = choices[at];
    const bool on = i == popup.selected;
    Line line{{on ? "› " : "  ", mark_style}};
    if (popup.settings) {
      // Settings rows carry a second mark column for the item in effect, which may be another one
      // than the selected item.
      line.push_back({app.agent_item_is_effective(popup.category, i) ? "● " : "  ", mark_style});
      Line row = settings_item(app, popup.category, i);
      // Greying replaces every style of the row, so it has to come before the highlight further
      // down, which would otherwise be lost.
      if (greyed) row = readonly_option_row(std::move(row));
      for (auto& span : row) line.push_back(std::move(span));
    } else {
      // In the status popup only the agents list has this second column, so the other lists start
      // two columns further left.
      if (popup.category == 2) {
        const auto session = current_session(app);
        // Both sides are optional, and two empty optionals compare equal. Without the first test,
        // every agent lacking a session would be marked as current when no session is selected or
        // open.
        const bool current = session && app.snapshot.agents[i].session_id == session;
        line.push_back({current ? "● " : "  ", kAccentBold});
      }
      for (auto& span : status_item(app, popup.category, i)) line.push_back(std::move(span));
    }
    PopupLine popup_line{std::move(line), {}};
    if (on) {
      for (auto& span : popup_line.spans) span.style = kHighlight.over(span.style);
      popup_line.style = kHighlight;
    }
    out.push_back(std::move(popup_line));
  }
  return out;
}

// Returns a title and one "name: value" text per field of the record. The index is used unchecked,
// so command_popup_lines compares it with the item count before calling.
std::pair<std::string, std::vector<std::string>> detail_of(const app::TuiApp& app, std::size_t category,
                                                           std::size_t index) {
  const auto& s = app.snapshot;
  switch (category) {
    case 0: {
      const auto& c = s.channels[index];
      return {
          "channel " + c.instance_id,
          {"instance_id: " + c.instance_id, "kind: " + c.kind, "status: " + channel_status_word(c.status),
           "version: " + or_dash(c.version), "plugin_dir: " + or_dash(c.plugin_dir), "reason: " + or_dash(c.reason)}};
    }
    case 1: {
      const auto& t = s.tunnels[index];
      return {"tunnel " + t.provider,
              {"provider: " + t.provider, "status: " + tunnel_status_word(t.status), "url: " + or_dash(t.url),
               "uptime_secs: " + std::to_string(t.uptime_secs)}};
    }
    case 2: {
      const auto& a = s.agents[index];
      return {"agent " + a.thread_id,
              {"thread_id: " + a.thread_id, "channel_kind: " + a.channel_kind, "chat_id: " + a.chat_id,
               "cli_kind: " + or_dash(a.cli_kind), "profile: " + or_dash(a.profile),
               "session_id: " + or_dash(a.session_id), "workspace: " + or_dash(a.workspace),
               std::string("busy: ") + (a.busy ? "true" : "false"), "failed: " + or_dash(a.failed)}};
    }
    default: {
      const auto& p = s.sessions[index];
      // The title carries only the first 8 characters of the id; the first detail line has it in
      // full.
      return {"session " + text::first_chars(p.session_id, 8),
              {"session_id: " + p.session_id, "tool: " + std::string(st::display_name(p.tool)),
               std::string("status: ") + (session_running(p) ? "running" : "exited"),
               "project_path: " + or_dash(p.project_path), "profile_id: " + or_dash(p.profile_id),
               "profile_label: " + or_dash(p.profile_label), "launch_target: " + or_dash(p.launch_target),
               "tmux_session: " + or_dash(p.tmux_session)}};
    }
  }
}

}  // namespace

// The table follows the order of the variant's alternatives, as tunnel_color does; a new
// alternative needs a new word here, because the index is not checked.
std::string tunnel_status_word(const rt::TunnelStatus& status) {
  static const char* const kWords[] = {"running", "awaiting-approval", "stopped", "failed"};
  return kWords[status.value.index()];
}

std::string channel_status_word(rt::ChannelStatus status) {
  switch (status) {
    case rt::ChannelStatus::NotStarted:
      return "not-started";
    case rt::ChannelStatus::Spawning:
      return "spawning";
    case rt::ChannelStatus::Running:
      return "running";
    case rt::ChannelStatus::Crashed:
      return "crashed";
    case rt::ChannelStatus::Stopped:
      return "stopped";
  }
  // Reached only for a value outside the named ones. The switch has no default, which lets
  // compilers warn when a new status is left out.
  return "stopped";
}

namespace rows {

Line agent_row(const rt::AgentRuntime& agent) {
  // The first value present is taken, in the order title, name, CLI kind, with a dash when all
  // three are absent.
  std::string label = agent.agent_title  ? *agent.agent_title
                      : agent.agent_name ? *agent.agent_name
                      : agent.cli_kind   ? *agent.cli_kind
                                         : "-";
  return {{padded(agent.thread_id, 18), kBold},
          {padded(agent.busy ? "busy" : "idle", 8), bold_in(agent.busy ? Color::Yellow : Color::Green)},
          {std::move(label), kDim}};
}

Line tunnel_row(const rt::TunnelRuntime& tunnel) {
  return {{padded(tunnel.provider, 14), kBold},
          {padded(tunnel_status_word(tunnel.status), 10), bold_in(tunnel_color(tunnel.status))},
          {or_dash(tunnel.url), kDim}};
}

Line channel_row(const rt::ChannelRuntime& channel) {
  Line line{{padded(channel.instance_id, 14), kBold},
            {padded(channel_status_word(channel.status), 12), bold_in(channel_color(channel.status))},
            {or_dash(channel.version), kDim}};
  // The reason follows in red whatever the status is, and an empty one is left out together with
  // its separating blanks.
  if (channel.reason && !channel.reason->empty()) {
    line.push_back({"  ", kPlain});
    line.push_back({*channel.reason, in(Color::Red)});
  }
  return line;
}

Line session_row(const st::SessionListItem& session) {
  const bool running = session_running(session);
  // Cutting the id to 12 characters before padding to 14 keeps a gap of two blanks before the
  // status, provided the characters are one column wide.
  return {{padded(text::first_chars(session.session_id, 12), 14), kBold},
          {padded(running ? "running" : "exited", 10), bold_in(running ? Color::Cyan : Color::Magenta)},
          {padded(text::lowered(st::display_name(session.tool)), 12), kDim},
          {or_dash(session.project_path), kDim}};
}

Line agent_info_row(const rt::AgentInfo& agent) { return {{padded(agent.id, 14), kBold}, {agent.name, kDim}}; }

Line workspace_row(const hm_client::workspaces::WorkspaceItem& workspace) {
  Line line{{workspace.path, kBold}};
  if (workspace.is_default) line.push_back({"  (default)", kDim});
  return line;
}

}  // namespace rows

// Takes the line by value and overwrites the styles, so the caller's own line changes only if it
// was moved in.
Line readonly_option_row(Line spans) {
  for (auto& span : spans) span.style = kBoldDim;
  return spans;
}

std::vector<Line> popup_detail_lines(const std::vector<std::string>& texts) {
  std::vector<Line> out;
  for (const auto& t : texts) out.push_back({{t, kDim}});
  return out;
}

// Joins the spans without the selection and effective marks, which item_lines adds itself. The
// padding blanks between columns are part of the text. Needs an open popup and an index in range.
std::string popup_item_text(const app::TuiApp& app, std::size_t index) {
  const auto& popup = *app.popup;
  std::string out;
  for (const auto& span :
       popup.settings ? settings_item(app, popup.category, index) : status_item(app, popup.category, index))
    out += span.text;
  return out;
}

std::vector<PopupLine> command_popup_lines(const app::TuiApp& app, std::size_t fit) {
  std::vector<PopupLine> out;
  // This test is what lets the helpers dereference app.popup without checking again.
  if (!app.popup) return out;
  const auto& popup = *app.popup;
  std::string crumb = popup.settings ? "settings" : "runtime status";
  if (popup.level != app::PopupLevel::Categories) crumb += " / " + category_name(popup);
  if (popup.level == app::PopupLevel::Items) {
    // The filter stays in the crumb after typing has ended, as long as it is not empty; the bar
    // behind it shows only while typing goes on. Typed text is sanitised before it is drawn.
    if (popup.filtering || !popup.filter.empty())
      crumb += "  ·  /" + text::sanitise(popup.filter) + (popup.filtering ? "▏" : "");
    // A list longer than its rows says which of them it shows.
    const auto choices = app.popup_choices();
    if (choices.size() > fit) {
      // Uses the same choices, selection and fit as item_lines, so the range named here is the one
      // drawn below. Positions count from 0 and are shown from 1: a start of 6 with 8 rows out of
      // 20 reads "7–14 of 20".
      const auto [first, shown] = item_window(choices.size(), place_in(choices, popup.selected), fit);
      crumb += "  ·  " + std::to_string(first + 1) + "–" + std::to_string(first + shown) + " of " +
               std::to_string(choices.size());
    }
  }
  out.push_back({{{std::move(crumb), kDim}}, {}});
  // The crumb and this hint come on top of the rows that fit allows, so a caller has to leave room
  // for them.
  if (popup.settings) out.push_back({{{settings_hint(app), kDim}}, {}});
  switch (popup.level) {
    case app::PopupLevel::Categories:
      for (auto& line : category_lines(app)) out.push_back(std::move(line));
      if (!popup.settings && app.snapshot.usage_today)
        out.push_back(
            {{{"  usage today  ", kBold}, {hm_client::usage::summary_line(app.snapshot.usage_today->total), kDim}},
             {}});
      break;
    case app::PopupLevel::Items:
      for (auto& line : item_lines(app, fit)) out.push_back(std::move(line));
      break;
    case app::PopupLevel::Detail: {
      // Settings have no detail view, and an index at or past the current item count would read
      // outside the list in detail_of; both cases end in the placeholder line.
      if (popup.return_index >= app.popup_item_count(popup.settings, popup.category) || popup.settings) {
        out.push_back({{{"  no detail", kDim}}, {}});
        break;
      }
      auto [title, texts] = detail_of(app, popup.category, popup.return_index);
      out.push_back({{{std::move(title), kAccentBold}}, {}});
      for (auto& line : popup_detail_lines(texts)) out.push_back({std::move(line), {}});
      break;
    }
  }
  return out;
}

}  // namespace hm_tui::render
