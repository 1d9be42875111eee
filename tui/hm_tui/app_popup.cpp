// The popups of TuiApp: navigation, the current choice of each settings row,
// applying a choice locally and writing it back to the launcher
// preferences, the picker refresh, the runtime-status popup's fetch, and
// the dashboard lists the state streams replace.

#include "common/overloaded.hpp"
#include "hm_client/ops.hpp"
#include "hm_tui/app.hpp"
#include "hm_tui/text.hpp"

namespace hm_tui::app {

namespace ops = hm_client::ops;
namespace rev = runtime_socket::runtime_event;

namespace {

std::size_t clamp_to(std::size_t value, std::size_t rows) { return rows == 0 ? 0 : std::min(value, rows - 1); }

template <class T>
PrefOperation operation_of(common::Result<T> request) {
  if (!request.ok()) return std::string(request.error().what());
  return std::move(*request);
}

}  // namespace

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

std::size_t TuiApp::popup_rows() const {
  if (!popup) return 0;
  switch (popup->level) {
    case PopupLevel::Categories:
      return popup->settings ? kSettingsRows : kStatusRows;
    case PopupLevel::Items:
      return popup_item_count(popup->settings, popup->category);
    case PopupLevel::Detail:
      return 0;
  }
  return 0;
}

void TuiApp::clamp_popup_selection() {
  if (!popup) return;
  if (popup->level == PopupLevel::Detail) popup->selected = 0;
  else popup->selected = clamp_to(popup->selected, popup_rows());
}

void TuiApp::popup_move_up() {
  if (!popup) return;
  const std::size_t rows = popup_rows();
  if (rows == 0) {
    popup->selected = 0;
    return;
  }
  const std::size_t at = clamp_to(popup->selected, rows);
  popup->selected = at == 0 ? rows - 1 : at - 1;
}

void TuiApp::popup_move_down() {
  if (!popup) return;
  const std::size_t rows = popup_rows();
  if (rows == 0) {
    popup->selected = 0;
    return;
  }
  popup->selected = (clamp_to(popup->selected, rows) + 1) % rows;
}

void TuiApp::popup_back() {
  if (!popup) return;
  switch (popup->level) {
    case PopupLevel::Categories:
      popup.reset();
      return;
    case PopupLevel::Items:
      if (popup->mode == PopupMode::Category) {
        popup.reset();
        return;
      }
      popup->level = PopupLevel::Categories;
      popup->selected = clamp_to(popup->category, popup->settings ? kSettingsRows : kStatusRows);
      return;
    case PopupLevel::Detail:
      popup->level = PopupLevel::Items;
      popup->selected = clamp_to(popup->return_index, popup_item_count(popup->settings, popup->category));
      return;
  }
}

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

bool TuiApp::agent_item_is_effective(std::size_t category, std::size_t index) const {
  switch (category) {
    case 0: {
      const auto agent = effective_agent();
      return index < picker.agents.size() && agent && picker.agents[index].id == *agent;
    }
    case 1: {
      if (index == 0) {
        if (selected_profile) return *selected_profile == kDirectProfile;
        if (!picker.preferences) return true;
        return !effective_profile().has_value();
      }
      if (index > picker.profiles.size()) return false;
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
      return index <= items.size() && selected_session && items[index - 1]->session_id == *selected_session;
    }
    default:
      return false;
  }
}

void TuiApp::apply_agent_popup_selection(std::size_t category, std::size_t index) {
  switch (category) {
    case 0: {
      if (index >= picker.agents.size()) return;
      const std::string id = picker.agents[index].id;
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

void TuiApp::apply_session_popup_selection(std::size_t index) {
  if (index == 0) {
    prepare_new_chat_session();
    return;
  }
  const auto items = agent_session_items();
  if (index > items.size()) return;
  const auto session = *items[index - 1];
  selected_agent = session.agent_id;
  selected_workspace = session.workspace;
  selected_session = session.session_id;
  start_new_session = false;
  hint = "selected session " + session.short_id;
  resume_chat_session(session.session_id);
}

PrefOperation TuiApp::agent_popup_pref_operation(std::size_t category) const {
  std::optional<std::string> agent = selected_agent;
  if (!agent && picker.preferences) agent = picker.preferences->selected_agent;
  switch (category) {
    case 0:
      if (!selected_agent) return std::monostate{};
      return operation_of(ops::launcher::launcher_set_selected_agent(*selected_agent));
    case 1: {
      if (!agent) return std::string("select an agent before choosing a profile");
      std::optional<std::string> profile = selected_profile;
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

boost::asio::awaitable<void> TuiApp::sync_agent_popup_selection(std::size_t category,
                                                                transport::HttpTransport& transport) {
  PrefOperation operation = agent_popup_pref_operation(category);
  if (auto* error = std::get_if<std::string>(&operation)) {
    status_message = std::move(*error);
    status_source = StatusSource::Settings;
    co_return;
  }
  auto* request = std::get_if<1>(&operation);
  if (!request) co_return;
  auto exchange = transport.execute(std::move(*request));
  auto answer = co_await std::move(exchange);
  last_refresh_at = Clock::now();
  if (!answer.ok()) {
    status_message = answer.error().what();
    status_source = StatusSource::Settings;
    co_return;
  }
  picker.preferences = std::move(*answer);
  clear_status_of(StatusSource::Settings);
}

boost::asio::awaitable<void> TuiApp::refresh_agent_picker(transport::HttpTransport& transport) {
  auto fetch = data::fetch_agent_picker(transport);
  auto fetched = co_await std::move(fetch);
  last_refresh_at = Clock::now();
  if (!fetched.ok()) {
    status_message = fetched.error().what();
    status_source = StatusSource::Settings;
    co_return;
  }
  picker = std::move(*fetched);
  clear_status_of(StatusSource::Settings);
}

boost::asio::awaitable<void> TuiApp::refresh_status_snapshot(transport::HttpTransport& transport) {
  auto fetch = data::fetch_snapshot(transport);
  auto fetched = co_await std::move(fetch);
  last_refresh_at = Clock::now();
  if (!fetched.ok()) {
    status_message = fetched.error().what();
    status_source = StatusSource::Status;
    co_return;
  }
  snapshot = std::move(*fetched);
  clear_status_of(StatusSource::Status);
}

boost::asio::awaitable<void> TuiApp::open_agent_category_popup(std::size_t category,
                                                               transport::HttpTransport& transport) {
  popup = PopupState{PopupMode::Category, PopupLevel::Items, category, 0, 0, true};
  co_await refresh_agent_picker(transport);
  clamp_popup_selection();
}

boost::asio::awaitable<void> TuiApp::open_settings_popup(transport::HttpTransport& transport) {
  popup = PopupState{PopupMode::Menu, PopupLevel::Categories, 0, 0, 0, true};
  co_await refresh_agent_picker(transport);
  clamp_popup_selection();
}

boost::asio::awaitable<void> TuiApp::open_status_popup(transport::HttpTransport& transport) {
  popup = PopupState{PopupMode::Menu, PopupLevel::Categories, 0, 0, 0, false};
  co_await refresh_status_snapshot(transport);
  clamp_popup_selection();
}

boost::asio::awaitable<void> TuiApp::open_requested_popup(transport::HttpTransport& transport) {
  const auto request = std::exchange(popup_request, std::nullopt);
  if (!request) co_return;
  switch (*request) {
    case PopupRequest::Status:
      co_await open_status_popup(transport);
      break;
    case PopupRequest::Settings:
      co_await open_settings_popup(transport);
      break;
    case PopupRequest::Agents:
      co_await open_agent_category_popup(0, transport);
      break;
    case PopupRequest::Profiles:
      co_await open_agent_category_popup(1, transport);
      break;
    case PopupRequest::Workspaces:
      co_await open_agent_category_popup(2, transport);
      break;
    case PopupRequest::Sessions:
      co_await open_agent_category_popup(3, transport);
      break;
  }
}

boost::asio::awaitable<void> TuiApp::popup_enter(transport::HttpTransport& transport) {
  if (!popup) co_return;
  PopupState& state = *popup;
  switch (state.level) {
    case PopupLevel::Categories:
      if (state.settings && state.selected == kSettingsRows - 1) {
        popup.reset();
        co_return;
      }
      state.level = PopupLevel::Items;
      state.category = state.selected;
      state.selected = 0;
      clamp_popup_selection();
      co_return;
    case PopupLevel::Items: {
      if (!state.settings) {
        if (popup_item_count(false, state.category) == 0) co_return;
        state.level = PopupLevel::Detail;
        state.return_index = state.selected;
        co_return;
      }
      const std::size_t category = state.category;
      if (category == 3) {
        apply_session_popup_selection(state.selected);
        popup.reset();
        co_return;
      }
      if (!agent_config_editable()) {
        hint = kSettingsReadOnly;
        co_return;
      }
      apply_agent_popup_selection(category, state.selected);
      co_await sync_agent_popup_selection(category, transport);
      if (!popup) co_return;
      if (popup->mode == PopupMode::Category) {
        popup.reset();
      } else {
        popup->level = PopupLevel::Categories;
        popup->selected = clamp_to(category, kSettingsRows);
      }
      co_return;
    }
    case PopupLevel::Detail:
      co_return;
  }
}

void TuiApp::apply_runtime_socket_event(runtime_socket::RuntimeSocketEvent event) {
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
                   status_message = std::move(e.message);
                   status_source = e.source;
                 },
             },
             event);
}

void TuiApp::on_runtime_snapshot_updated(StatusSource source) {
  clamp_popup_selection();
  clear_status_of(source);
  last_refresh_at = Clock::now();
}

}  // namespace hm_tui::app
