// The popups of TuiApp: navigation, the current choice of each settings row,
// applying a choice locally and writing it back to the launcher
// preferences, the picker refresh, the runtime-status popup's fetch, and
// the dashboard lists the state streams replace.

#include "common/overloaded.hpp"
#include "hm_client/ops.hpp"
#include "hm_tui/app.hpp"
#include "hm_tui/rows.hpp"
#include "hm_tui/text.hpp"

#include <algorithm>

namespace hm_tui::app {

namespace ops = hm_client::ops;
namespace rev = runtime_socket::runtime_event;

namespace {

// The row count is tested first because rows - 1 would wrap round for an empty list. With 3 rows,
// 5 becomes 2.
std::size_t clamp_to(std::size_t value, std::size_t rows) { return rows == 0 ? 0 : std::min(value, rows - 1); }

// Folds a request that could not be built into the error text of a PrefOperation, so
// queue_agent_popup_selection can show it as a status message in place of sending anything.
template <class T>
PrefOperation operation_of(common::Result<T> request) {
  if (!request.ok()) return std::string(request.error().what());
  return std::move(*request);
}

}  // namespace

// Counts the items of a category before any filter is applied. Unknown categories count as empty.
std::size_t TuiApp::popup_item_count(bool settings, std::size_t category) const {
  if (!settings) {
    switch (category) {
      case 0:
        return snapshot.channels.size();
      case 1:
        return snapshot.tunnels.size();
      case 2:
        return snapshot.agents.size();
      case 3:
        return snapshot.sessions.size();
      default:
        return 0;
    }
  }
  // Profiles and sessions have one row more than their lists: row 0 is the direct profile or a new
  // session, and row n stands for list entry n - 1. The functions that mark or apply a row use the
  // same offset.
  switch (category) {
    case 0:
      return picker.agents.size();
    case 1:
      return picker.profiles.size() + 1;
    case 2:
      return picker.workspaces.size();
    case 3:
      return agent_session_items().size() + 1;
    default:
      return 0;
  }
}

std::size_t TuiApp::popup_rows() const { return popup_choices().size(); }

// Gives the selectable rows as indexes into the unfiltered list, in ascending order.
// popup->selected holds such an index, not a screen position: if a filter leaves items 1 and 4,
// the result is {1, 4} and the second visible row is selected as 4.
std::vector<std::size_t> TuiApp::popup_choices() const {
  std::vector<std::size_t> out;
  if (!popup) return out;
  switch (popup->level) {
    case PopupLevel::Categories:
      for (std::size_t i = 0; i < (popup->settings ? kSettingsRows : kStatusRows); ++i) out.push_back(i);
      break;
    case PopupLevel::Items: {
      const std::size_t count = popup_item_count(popup->settings, popup->category);
      // The filter and the item text are both lowered, so the substring match ignores case.
      const std::string wanted = text::lowered(popup->filter);
      for (std::size_t i = 0; i < count; ++i)
        if (wanted.empty() || text::lowered(render::popup_item_text(*this, i)).find(wanted) != std::string::npos)
          out.push_back(i);
      break;
    }
    // A detail view has no rows to choose. Clamping or moving up or down there sets selected to 0,
    // which is why popup_back takes the row from return_index.
    case PopupLevel::Detail:
      break;
  }
  return out;
}

namespace {

// Where `selected` stands among `choices`: its own place, else the last
// choice before it (a list that shrank under it), else the first.
std::size_t place_of(const std::vector<std::size_t>& choices, std::size_t selected) {
  // Needs choices in ascending order, since the last match wins. For {1, 4, 6}, a selected 5 gives
  // place 1 (item 4), and a selected 0 gives place 0. An empty list also gives 0, so callers check
  // for that before indexing.
  std::size_t at = 0;
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (choices[i] <= selected) at = i;
  return at;
}

}  // namespace

// Puts the selection back on a row that exists and passes the filter. It has to follow each change
// of the lists, the level or the filter, as the old index may no longer be among the choices.
void TuiApp::clamp_popup_selection() {
  if (!popup) return;
  const auto choices = popup_choices();
  popup->selected = choices.empty() ? 0 : choices[place_of(choices, popup->selected)];
}

void TuiApp::popup_move_up() {
  if (!popup) return;
  const auto choices = popup_choices();
  if (choices.empty()) {
    popup->selected = 0;
    return;
  }
  const std::size_t at = place_of(choices, popup->selected);
  // Moving up from the first choice wraps to the last one.
  popup->selected = choices[at == 0 ? choices.size() - 1 : at - 1];
}

void TuiApp::popup_move_down() {
  if (!popup) return;
  const auto choices = popup_choices();
  if (choices.empty()) {
    popup->selected = 0;
    return;
  }
  // The step is taken among the filtered choices and wraps: with three of them, place 2 goes to (2
  // + 1) % 3 = 0.
  popup->selected = choices[(place_of(choices, popup->selected) + 1) % choices.size()];
}

// Unlike the single steps, this stops at both ends. The sum is signed so that a move above the top
// stays negative until it is clamped: place 1 with rows -5 gives -4, then 0.
void TuiApp::popup_move_by(long rows) {
  if (!popup) return;
  const auto choices = popup_choices();
  if (choices.empty()) return;
  const long at = static_cast<long>(place_of(choices, popup->selected)) + rows;
  const long last = static_cast<long>(choices.size()) - 1;
  popup->selected = choices[static_cast<std::size_t>(std::clamp(at, 0L, last))];
}

void TuiApp::popup_move_to_end(bool last) {
  if (!popup) return;
  const auto choices = popup_choices();
  if (!choices.empty()) popup->selected = last ? choices.back() : choices.front();
}

void TuiApp::popup_back() {
  if (!popup) return;
  // A filter goes first, then the level.
  if (popup->filtering || !popup->filter.empty()) {
    popup->filtering = false;
    popup->filter.clear();
    clamp_popup_selection();
    return;
  }
  switch (popup->level) {
    case PopupLevel::Categories:
      popup.reset();
      return;
    case PopupLevel::Items:
      // A popup opened straight on one category has no category list behind it, so going back
      // closes it.
      if (popup->mode == PopupMode::Category) {
        popup.reset();
        return;
      }
      popup->level = PopupLevel::Categories;
      // Returns the highlight to the category that was open, as the category number is also its
      // row.
      popup->selected = clamp_to(popup->category, popup->settings ? kSettingsRows : kStatusRows);
      return;
    case PopupLevel::Detail:
      popup->level = PopupLevel::Items;
      // The list may have shrunk while the detail was shown, so the remembered row is clamped
      // before use.
      popup->selected = popup->return_index;
      clamp_popup_selection();
      return;
  }
}

// Lists the launch sessions of the effective agent, or all of them when there is no agent. The
// pointers lead into picker.launch_sessions and are valid only until the picker is replaced, so
// they must not be kept across a refresh.
std::vector<const hm_client::sessions::types::LaunchSessionInfo*> TuiApp::agent_session_items() const {
  std::vector<const hm_client::sessions::types::LaunchSessionInfo*> out;
  const auto agent = effective_agent();
  for (const auto& session : picker.launch_sessions)
    if (!agent || session.agent_id == *agent) out.push_back(&session);
  return out;
}

std::string TuiApp::agent_category_value(std::size_t category) const {
  switch (category) {
    case 0:
      return effective_agent().value_or("—");
    case 1:
      return shown_profile();
    case 2:
      return effective_workspace().value_or("—");
    case 3:
      return selected_session ? text::first_chars(*selected_session, 8) : "new";
    default:
      return "";
  }
}

// Tells whether a row is the choice now in force, whether it was made here or comes from the
// preferences through the effective_ functions.
bool TuiApp::agent_item_is_effective(std::size_t category, std::size_t index) const {
  switch (category) {
    case 0: {
      const auto agent = effective_agent();
      return index < picker.agents.size() && agent && picker.agents[index].id == *agent;
    }
    case 1: {
      if (index == 0) {
        // A choice made here decides first. Before the preferences have arrived, direct counts as
        // current; after that it does so only when no profile is in effect.
        if (selected_profile) return *selected_profile == kDirectProfile;
        if (!picker.preferences) return true;
        return !effective_profile().has_value();
      }
      // The bound is one past the usual because of row 0: with 2 profiles, index 2 is valid and
      // reads profiles[1].
      if (index > picker.profiles.size()) return false;
      // With neither a local choice nor preferences, row 0 is already the current one, so no
      // profile row may claim it too.
      if (!selected_profile && !picker.preferences) return false;
      const auto profile = effective_profile();
      return profile && picker.profiles[index - 1].id == *profile;
    }
    case 2: {
      if (index >= picker.workspaces.size()) return false;
      const auto workspace = effective_workspace();
      return workspace && picker.workspaces[index].path == *workspace;
    }
    case 3: {
      if (index == 0) return !selected_session;
      const auto items = agent_session_items();
      // The range test must stay first, as it guards items[index - 1].
      return index <= items.size() && selected_session && items[index - 1]->session_id == *selected_session;
    }
    default:
      return false;
  }
}

// Changes only the choices held in the app and the hint. Writing the preference is left to
// queue_agent_popup_selection, and an index outside the list changes nothing.
void TuiApp::apply_agent_popup_selection(std::size_t category, std::size_t index) {
  switch (category) {
    case 0: {
      if (index >= picker.agents.size()) return;
      const std::string id = picker.agents[index].id;
      // Profile, workspace and session belong to the former agent, so they are dropped when the
      // agent changes. Choosing the same agent again keeps them.
      if (!selected_agent || *selected_agent != id) {
        selected_profile.reset();
        selected_workspace.reset();
        selected_session.reset();
      }
      selected_agent = id;
      hint = "selected agent " + id;
      return;
    }
    case 1: {
      if (index > picker.profiles.size()) return;
      // A session does not carry over to another profile, so the next chat does not continue it.
      // This also happens when the same profile is chosen again.
      selected_session.reset();
      if (index == 0) {
        // Kept as a choice of its own: with none, the preferences' default
        // profile would come back and direct could never be chosen.
        selected_profile = kDirectProfile;
        hint = "direct profile";
        return;
      }
      selected_profile = picker.profiles[index - 1].id;
      hint = "selected profile " + picker.profiles[index - 1].label;
      return;
    }
    case 2: {
      if (index >= picker.workspaces.size()) return;
      selected_workspace = picker.workspaces[index].path;
      selected_session.reset();
      hint = "selected workspace " + *selected_workspace;
      return;
    }
    default:
      return;
  }
}

// Row 0 starts a new chat; any other row takes over the session's agent and workspace along with
// its id, then resumes it.
void TuiApp::apply_session_popup_selection(std::size_t index) {
  if (index == 0) {
    prepare_new_chat_session();
    return;
  }
  const auto items = agent_session_items();
  if (index > items.size()) return;
  // Copied out, because items only points into the picker's list and the session is still needed
  // by the calls below.
  const auto session = *items[index - 1];
  selected_agent = session.agent_id;
  selected_workspace = session.workspace;
  selected_session = session.session_id;
  start_new_session = false;
  hint = "selected session " + session.short_id;
  resume_chat_session(session.session_id);
}

// Has three outcomes: monostate when there is nothing to write, a string when the choice cannot be
// written, or the request itself. It reads the choices already applied, so it must run after
// apply_agent_popup_selection.
PrefOperation TuiApp::agent_popup_pref_operation(std::size_t category) const {
  std::optional<std::string> agent = selected_agent;
  // Without a choice made here, the agent stored in the preferences is the one whose profile or
  // workspace is written.
  if (!agent && picker.preferences) agent = picker.preferences->selected_agent;
  switch (category) {
    case 0:
      if (!selected_agent) return std::monostate{};
      return operation_of(ops::launcher::launcher_set_selected_agent(*selected_agent));
    case 1: {
      if (!agent) return std::string("select an agent before choosing a profile");
      std::optional<std::string> profile = selected_profile;
      // The direct marker exists only inside the app. The launcher is sent an absent profile
      // instead.
      if (profile == kDirectProfile) profile.reset();
      return operation_of(ops::launcher::launcher_set_agent_profile(*agent, std::move(profile)));
    }
    case 2:
      if (!selected_workspace) return std::monostate{};
      if (!agent) return std::string("select an agent before choosing a workspace");
      return operation_of(ops::launcher::launcher_set_agent_workspace(*agent, *selected_workspace));
    default:
      return std::monostate{};
  }
}

namespace {

using PreferencesSpec = hm_client::RequestSpec<hm_client::launcher::types::LauncherPreferencesResponse>;

// The requests' own coroutines take what they need as arguments (kept in
// their frames), and give back what the loop does with the answer.
boost::asio::awaitable<Applied> write_preference(transport::HttpTransport& transport, PreferencesSpec spec) {
  auto exchange = transport.execute(std::move(spec));
  auto answer = co_await std::move(exchange);
  Applied applied = applied_with(std::move(answer), [](TuiApp& app, auto& answer) {
    // Set on failure too, so it records the last answer and not the last success.
    app.last_refresh_at = Clock::now();
    if (!answer.ok()) {
      app.status_message = answer.error().what();
      app.status_source = StatusSource::Settings;
      return;
    }
    // The answer holds the preferences as they stand after the write and replaces the picker's
    // copy, so no separate fetch is needed.
    app.picker.preferences = std::move(*answer);
    app.clear_status_of(StatusSource::Settings);
  });
  co_return applied;
}

// A fetch whose answer `store` puts in the app, or whose failure becomes
// the status message of `source`.
template <class T, class Store>
boost::asio::awaitable<Applied> fetch_for(boost::asio::awaitable<common::Result<T>> fetch, StatusSource source,
                                          Store store) {
  auto fetched = co_await std::move(fetch);
  Applied applied = applied_with(std::move(fetched), [source, store](TuiApp& app, common::Result<T>& fetched) {
    app.last_refresh_at = Clock::now();
    if (!fetched.ok()) {
      app.status_message = fetched.error().what();
      app.status_source = source;
      return;
    }
    // The new lists go in before the clamp, which has to measure the selection against them. If
    // the popup was closed in the meantime, the clamp does nothing.
    store(app, std::move(*fetched));
    app.clear_status_of(source);
    app.clamp_popup_selection();
  });
  co_return applied;
}

// Indexed by category, so the order must match the category numbers 0 to 2. Sessions have no
// preference to write.
constexpr const char* kChoiceNames[] = {"agent", "profile", "workspace"};

}  // namespace

// Turns the applied choice into a queued write. An error becomes the status message and nothing is
// queued.
void TuiApp::queue_agent_popup_selection(std::size_t category) {
  PrefOperation operation = agent_popup_pref_operation(category);
  if (auto* error = std::get_if<std::string>(&operation)) {
    status_message = std::move(*error);
    status_source = StatusSource::Settings;
    return;
  }
  // Picked by position: the request has to remain the second alternative of PrefOperation. A
  // monostate gives null here and ends the call quietly.
  auto* request = std::get_if<1>(&operation);
  if (!request) return;
  const std::string name = category < std::size(kChoiceNames) ? kChoiceNames[category] : "launcher";
  // The spec is copied into the coroutine's own frame on each call, so a running write does not
  // depend on this lambda staying alive.
  requests.push_back({"saving the " + name + " choice",
                      [spec = std::move(*request)](transport::HttpTransport& t) { return write_preference(t, spec); }});
}

// The answer replaces the whole picker, including preferences and launch sessions. The selected_
// choices live outside it and survive a refresh.
void TuiApp::queue_agent_picker_refresh() {
  requests.push_back({"agents, profiles and workspaces",
                      [](transport::HttpTransport& t) {
                        return fetch_for(
                            data::fetch_agent_picker(t), StatusSource::Settings,
                            [](TuiApp& app, AgentPickerSnapshot picker) { app.picker = std::move(picker); });
                      },
                      true});
}

// Replaces all four dashboard lists at once, the same ones that apply_runtime_socket_event
// replaces one by one.
void TuiApp::queue_status_snapshot_refresh() {
  requests.push_back({"runtime status",
                      [](transport::HttpTransport& t) {
                        return fetch_for(
                            data::fetch_snapshot(t), StatusSource::Status,
                            [](TuiApp& app, data::DashboardSnapshot snapshot) { app.snapshot = std::move(snapshot); });
                      },
                      true});
}

// The awaitable forms queue their request and then run the queue, so they also run whatever was
// waiting there before.
boost::asio::awaitable<void> TuiApp::sync_agent_popup_selection(std::size_t category,
                                                                transport::HttpTransport& transport) {
  queue_agent_popup_selection(category);
  co_await run_requests(transport);
}

boost::asio::awaitable<void> TuiApp::refresh_agent_picker(transport::HttpTransport& transport) {
  queue_agent_picker_refresh();
  co_await run_requests(transport);
}

boost::asio::awaitable<void> TuiApp::refresh_status_snapshot(transport::HttpTransport& transport) {
  queue_status_snapshot_refresh();
  co_await run_requests(transport);
}

// A popup opens at once on what is known; its lists are replaced when the
// service answers.
void TuiApp::open_agent_category_popup(std::size_t category) {
  // Category mode starts at the item level, and both popup_back and popup_enter close such a popup
  // where a menu would return to its categories.
  popup = PopupState{PopupMode::Category, PopupLevel::Items, category, 0, 0, true};
  clamp_popup_selection();
  queue_agent_picker_refresh();
}

void TuiApp::open_settings_popup() {
  popup = PopupState{PopupMode::Menu, PopupLevel::Categories, 0, 0, 0, true};
  clamp_popup_selection();
  queue_agent_picker_refresh();
}

void TuiApp::open_status_popup() {
  popup = PopupState{PopupMode::Menu, PopupLevel::Categories, 0, 0, 0, false};
  clamp_popup_selection();
  queue_status_snapshot_refresh();
}

void TuiApp::open_requested_popup() {
  // Taking the request also clears it, so one request opens one popup.
  const auto request = std::exchange(popup_request, std::nullopt);
  if (!request) return;
  switch (*request) {
    case PopupRequest::Status:
      open_status_popup();
      break;
    case PopupRequest::Settings:
      open_settings_popup();
      break;
    case PopupRequest::Agents:
      open_agent_category_popup(0);
      break;
    case PopupRequest::Profiles:
      open_agent_category_popup(1);
      break;
    case PopupRequest::Workspaces:
      open_agent_category_popup(2);
      break;
    case PopupRequest::Sessions:
      open_agent_category_popup(3);
      break;
  }
}

boost::asio::awaitable<void> TuiApp::open_requested_popup(transport::HttpTransport& transport) {
  open_requested_popup();
  co_await run_requests(transport);
}

boost::asio::awaitable<void> TuiApp::popup_enter(transport::HttpTransport& transport) {
  popup_enter();
  co_await run_requests(transport);
}

// Goes one level deeper or applies the highlighted item. The plain form only queues requests; the
// awaitable overload runs them as well.
void TuiApp::popup_enter() {
  if (!popup) return;
  PopupState& state = *popup;
  switch (state.level) {
    case PopupLevel::Categories:
      // The last settings row is no category: it closes the popup.
      if (state.settings && state.selected == kSettingsRows - 1) {
        popup.reset();
        return;
      }
      state.level = PopupLevel::Items;
      state.category = state.selected;
      state.selected = 0;
      clamp_popup_selection();
      return;
    case PopupLevel::Items: {
      if (!state.settings) {
        if (popup_item_count(false, state.category) == 0) return;
        state.level = PopupLevel::Detail;
        // Kept because the selection does not survive the detail level.
        state.return_index = state.selected;
        return;
      }
      // A filter that leaves nothing chooses nothing.
      if (popup_choices().empty()) return;
      // Copied, since state refers into popup and is gone once popup is reset.
      const std::size_t category = state.category;
      // Sessions are handled before the editable check, so one can be opened even while the agent
      // settings are read-only.
      if (category == 3) {
        apply_session_popup_selection(state.selected);
        popup.reset();
        return;
      }
      // The popup stays open when the settings are read-only, and only the hint changes.
      if (!agent_config_editable()) {
        hint = kSettingsReadOnly;
        return;
      }
      apply_agent_popup_selection(category, state.selected);
      // The choice holds here at once; the preference write follows it.
      queue_agent_popup_selection(category);
      if (popup->mode == PopupMode::Category) {
        popup.reset();
      } else {
        // A menu goes back to the row just set, so another setting can be chosen next.
        popup->level = PopupLevel::Categories;
        popup->selected = clamp_to(category, kSettingsRows);
      }
      return;
    }
    case PopupLevel::Detail:
      return;
  }
}

void TuiApp::apply_runtime_socket_event(runtime_socket::RuntimeSocketEvent event) {
  // The event is owned by this call, so its lists are moved into the snapshot and not copied.
  std::visit(common::overloaded{
                 [this](rev::Channels& e) {
                   snapshot.channels = std::move(e.list);
                   on_runtime_snapshot_updated(StatusSource::Channels);
                 },
                 [this](rev::Tunnels& e) {
                   snapshot.tunnels = std::move(e.list);
                   on_runtime_snapshot_updated(StatusSource::Tunnels);
                 },
                 [this](rev::Agents& e) {
                   snapshot.agents = std::move(e.list);
                   on_runtime_snapshot_updated(StatusSource::AgentHosts);
                 },
                 [this](rev::Sessions& e) {
                   snapshot.sessions = std::move(e.list);
                   on_runtime_snapshot_updated(StatusSource::Sessions);
                 },
                 [this](rev::SocketError& e) {
                   // An error leaves the last known list on display. It is stored under its
                   // stream's source, which the next list from that stream passes to
                   // clear_status_of.
                   status_message = e.what();
                   status_source = e.source;
                 },
             },
             event);
}

// Runs after a list has been replaced, as an open popup may still select a row that no longer
// exists.
void TuiApp::on_runtime_snapshot_updated(StatusSource source) {
  clamp_popup_selection();
  clear_status_of(source);
  last_refresh_at = Clock::now();
}

}  // namespace hm_tui::app
