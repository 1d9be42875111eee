// The chat side of TuiApp: what Enter does with the input (slash commands,
// the reconnect word, messages for the agent), the session controls, and the
// fold of the chat socket's events into the transcript and the chat state.

#include "common/overloaded.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"
#include "hm_tui/app.hpp"
#include "hm_tui/chat_modes.hpp"
#include "hm_tui/text.hpp"
#include "hm_tui/tools.hpp"
#include "hm_tui/transcript.hpp"

#include <limits>

namespace hm_tui::app {

namespace msg = hm_client::events::chat::client;
namespace ev = hm_client::events::chat::event;
namespace sev = chat_socket::socket_event;
using chat::ChatMessage;
using chat::ChatMessageKind;
using common::Json;

namespace {

// Measured from the last accepted submit, since a dropped repeat does not refresh the time.
// Submits of the same line at 0, 700 and 1400 ms go through, are dropped and go through.
constexpr std::chrono::milliseconds kDuplicateWindow{800};

// The whole trimmed line must be the word, with ASCII letters in either case: " ReConnect "
// matches, "reconnect now" does not. The length test comes first, so the loop stays within both
// strings.
bool is_reconnect_command(std::string_view text) {
  const std::string_view t = common::unicode::trim(text);
  if (t.size() != 9) return false;
  constexpr std::string_view kWord = "reconnect";
  for (std::size_t i = 0; i < 9; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

// Plain text, not tied to the dispatch: a command added to or renamed in run_slash_command has to
// be changed here by hand. The aliases /session and /stop work without being listed.
constexpr const char* kHelp =
    "Commands\n"
    "/status runtime status\n"
    "/settings agent context settings\n"
    "/agent choose agent\n"
    "/profile choose profile\n"
    "/workspaces choose workspace\n"
    "/sessions choose or resume session\n"
    "/new next message starts a new session\n"
    "/resume <session-id> resume a session\n"
    "/mode list or set permission mode\n"
    "/cancel interrupt current turn\n"
    "/allow [number|option-id] answer permission\n"
    "/deny reject permission\n"
    "/clear clear chat\n"
    "/log every status line in full\n"
    "Shift+Enter newline, Left/Right edit, Alt+Left/Right word, Ctrl+A/E start/end, Ctrl+U clear, Ctrl+W delete "
    "word, Ctrl+K delete tail; ? on an empty line shows every key";

// overlay_lines wraps each entry to the page width; the two leading spaces set the entries off
// from their headings.
constexpr const char* kKeys[] = {
    "Chat",
    "  Enter                 send; Shift+Enter or Alt+Enter starts a new line",
    "  Esc                   interrupt the running turn, else clear the input",
    "  PageUp / PageDown     scroll the conversation (the mouse wheel too)",
    "  Up / Down             earlier input, or the lines of the input",
    "  Left / Right          move; Alt+Left / Alt+Right by word",
    "  Home / End            start / end of the input (Ctrl+A / Ctrl+E)",
    "  Ctrl+U Ctrl+W Ctrl+K  clear the input, delete a word, delete to the end",
    "  Tab                   complete a /command",
    "  ?                     these keys (on an empty input)",
    "  Ctrl+C twice          quit",
    "Lists and popups",
    "  Up / Down, k / j      move; PageUp / PageDown by a page; Home / End first / last",
    "  /                     filter the list: type, Enter keeps it, Esc drops it",
    "  Enter                 open or choose",
    "  Esc or q              back one level, then close",
    "Commands",
    "  /log                  every status line so far, in full",
    "  /help                 every command",
};

}  // namespace

// "/resume  abc def " gives "/resume" and "abc def"; "/new" gives "/new" and no argument. Only the
// first run of white space splits, so an argument may hold spaces of its own.
std::pair<std::string, std::optional<std::string>> split_slash_command(std::string_view text) {
  const std::string_view t = common::unicode::trim(text);
  // A byte index moved by whole characters, so white space of more than one byte is recognised and
  // the cut never falls inside a character.
  std::size_t end = 0;
  while (end < t.size() && !text::is_white_space(text::decode(t, end).ch)) end = text::next_boundary(t, end);
  const std::string_view rest = common::unicode::trim(t.substr(end));
  std::optional<std::string> argument;
  if (!rest.empty()) argument = std::string(rest);
  return {std::string(t.substr(0, end)), argument};
}

// Leaves chat_scroll alone, so a notice caused by the service does not pull a reader who has
// scrolled back down to the bottom.
void TuiApp::push_notice(std::string text) {
  messages.push_back({std::move(text), std::nullopt, ChatMessageKind::Notice});
}

void TuiApp::push_local_notice(std::string text) {
  push_notice(std::move(text));
  chat_scroll = 0;
}

void TuiApp::clear_status_of_chat() { clear_status_of(StatusSource::Chat); }

void TuiApp::clear_status_of(StatusSource source) {
  if (!status_source || *status_source == source) {
    status_message.reset();
    status_source.reset();
  }
}

// The trimmed line decides what the input is, but a message is sent with its text as typed, outer
// white space included.
void TuiApp::submit_chat_input(Clock::time_point now) {
  const std::string text = std::move(chat_input);
  // A moved-from string has an unspecified value, so it is emptied explicitly before anything else
  // reads the input.
  chat_input.clear();
  input_cursor = 0;
  const std::string line(common::unicode::trim(text));
  if (line.empty()) return;
  // A `now` earlier than the stored time would give a negative difference, which is below the
  // window too; the `>=` test keeps that from counting as a repeat.
  if (last_submit_text == line && last_submit_at && now >= *last_submit_at && now - *last_submit_at < kDuplicateWindow)
    return;
  last_submit_at = now;
  last_submit_text = line;
  // Has to come before the message path, or the word would be sent to the agent as text.
  if (intercept_reconnect_command(line)) return;
  if (line.front() == '/') {
    const auto [command, argument] = split_slash_command(line);
    if (run_slash_command(command, argument)) return;
    // A slash word that is not a command here, such as "/foo bar", goes to the agent unchanged.
    submit_user_message(text);
    return;
  }
  record_input_history(line);
  submit_user_message(text);
}

// False means only that the word is unknown. A known command that is refused or cannot be sent
// still returns true, because the caller would otherwise pass the line to the agent as a message.
// Words are matched exactly, case included.
bool TuiApp::run_slash_command(const std::string& command, const std::optional<std::string>& argument) {
  if (command == "/new") {
    prepare_new_chat_session();
  } else if (command == "/resume" || command == "/session") {
    if (!argument) push_local_notice("Usage: /resume <session-id>");
    else resume_chat_session(*argument);
  } else if (command == "/mode") {
    if (argument) {
      set_chat_mode(*argument);
    } else {
      // The modes known for the session are listed when there are any; the fixed usage line stands
      // in when there is no text for them.
      push_local_notice(chat::session_mode_options_text(chat.session_mode)
                            .value_or("Usage: /mode default|plan|accept|bypass|dontask"));
    }
  } else if (command == "/cancel" || command == "/stop") {
    // Sent without asking whether a turn runs. The result can be ignored because send_chat_command
    // reports a failure in the status itself.
    send_chat_command({msg::Cancel{}});
  } else if (command == "/allow") {
    if (!chat.pending_permission) {
      push_local_notice("No pending permission request.");
      return true;
    }
    // Resolved against the options of the pending request. When nothing matches, the request stays
    // pending, so the user can answer again.
    auto option = chat::resolve_permission_option(chat.pending_permission->request, argument);
    if (!option) {
      push_local_notice("Unknown permission option. Use /allow [number|option-id] or /deny.");
      return true;
    }
    // The request is dropped only once the answer is in the queue; after a failed send it remains
    // to be answered.
    if (send_chat_command({msg::PermissionResponse{chat.pending_permission->request_id, *option, std::nullopt}}))
      clear_pending_permission_after_response("permission selected: " + *option);
  } else if (command == "/deny") {
    // A refusal needs the request's id alone, while /allow also needs the stored request to look
    // up its options.
    if (!chat.permission_request_id) {
      push_local_notice("No pending permission request.");
      return true;
    }
    // No option is chosen here; the Cancelled outcome in its place carries the refusal.
    if (send_chat_command({msg::PermissionResponse{*chat.permission_request_id, std::nullopt,
                                                   hm_client::events::chat::ChatPermissionOutcome::Cancelled}}))
      clear_pending_permission_after_response("permission denied");
  } else if (command == "/clear") {
    // Empties the screen only: the session, a running turn and a pending permission go on, and the
    // next message still goes to the same session.
    messages.clear();
    chat_scroll = 0;
  } else if (command == "/help") {
    push_help_message();
  } else if (command == "/log") {
    open_overlay(OverlayKind::Log);
  } else if (command == "/status") {
    popup_request = PopupRequest::Status;
  } else if (command == "/settings") {
    popup_request = PopupRequest::Settings;
  } else if (command == "/agent") {
    popup_request = PopupRequest::Agents;
  } else if (command == "/profile") {
    popup_request = PopupRequest::Profiles;
  } else if (command == "/workspaces") {
    popup_request = PopupRequest::Workspaces;
  } else if (command == "/sessions") {
    popup_request = PopupRequest::Sessions;
  } else if (command == "/back") {
    history_index.reset();
    slash_selected = 0;
    chat_input.clear();
    input_cursor = 0;
  } else {
    return false;
  }
  return true;
}

// The word is special only after an Unreachable event has offered it; at other times this returns
// false and the line is sent as an ordinary message.
bool TuiApp::intercept_reconnect_command(std::string_view line) {
  if (!reconnect_offered || !is_reconnect_command(line)) return false;
  // One offer serves one command. Typed a second time, the word is plain text until the next
  // Unreachable event.
  reconnect_offered = false;
  // Kept for the Connected event, which takes it and resumes that session. With no session
  // selected, nothing is resumed then.
  reconnect_resume_session = selected_session;
  reconnect_signal.set(reconnect_signal.get() + 1);
  clear_status_of_chat();
  hint = "reconnecting";
  push_local_notice("Reconnecting to the daemon...");
  return true;
}

// True means that the message was queued, not that the service has it. The argument may be used up
// even on failure, so a caller that wants to restore the text needs its own copy.
bool TuiApp::send_chat_command(chat_socket::ChatClientMessage message) {
  if (chat_sender && chat_sender->send(std::move(message))) return true;
  status_message = kChatTaskGone;
  status_source = StatusSource::Chat;
  return false;
}

// Queues the message first and changes the chat's state only after that, so a failed send leaves
// the transcript and the new-session flag as they were.
void TuiApp::submit_user_message(const std::string& text) {
  msg::Message message;
  message.text = text;
  message.message_id = common::random::uuid_v4();
  message.agent = effective_agent();
  message.profile_id = shown_profile();
  message.session_workspace = effective_workspace();
  // The first message of a chat with a workspace starts its session there:
  // without the action the service keeps the route's own default one.
  const bool first_in_workspace = !selected_session && !chat.session_id && message.session_workspace;
  // A requested new session wins over a selected one. With workspace "w" chosen and no session
  // yet, the first message carries New; once SessionReady has set selected_session, the next
  // carries Resume and that id. When neither case holds, no action is set.
  if (start_new_session || first_in_workspace) {
    message.session_action = hm_client::events::chat::ChatSessionAction::New;
  } else if (selected_session) {
    message.session_action = hm_client::events::chat::ChatSessionAction::Resume;
    message.session_id = selected_session;
  }
  if (!send_chat_command({std::move(message)})) {
    // The message's own copy went into the send, so the input is restored from `text`, with the
    // cursor at its end.
    chat_input = text;
    input_cursor = chat_input.size();
    return;
  }
  start_new_session = false;
  // Shown at once, without waiting for the service; append_request_echo recognises this entry when
  // the same text comes back.
  messages.push_back({text, std::nullopt, ChatMessageKind::User});
  chat_scroll = 0;
  chat_started = true;
  // Started at the submit, so the time includes the wait for the agent; a later TurnStatus keeps a
  // start that is already set.
  turn_started_at = Clock::now();
  activity_text.reset();
}

// Sends nothing: it only sets the flag that the next submit_user_message turns into a New action.
// The transcript stays on the screen.
void TuiApp::prepare_new_chat_session() {
  if (chat.turn_active) {
    push_local_notice("Stop or wait for the current turn before starting a new session.");
    return;
  }
  start_new_session = true;
  // Both ids go, so nothing here still refers to the old session while the new one has no id.
  selected_session.reset();
  chat.session_id.reset();
  turn_started_at.reset();
  activity_text.reset();
  clear_status_of_chat();
  hint = "next message starts a new session";
  push_local_notice("Next message will start a new session.");
}

// Asks the service for the session, then resets what belonged to the previous one. If the request
// cannot be queued, it returns before the first reset and the current chat stays as it is.
void TuiApp::resume_chat_session(std::string_view argument, bool keep_transcript) {
  // Copied before any reset, so the argument may be a view of one of the strings cleared below.
  const std::string id(common::unicode::trim(argument));
  if (id.empty()) {
    push_local_notice("Usage: /resume <session-id>");
    return;
  }
  if (!send_chat_command(chat_socket::ChatClientMessage::resume_session_with_options(
          id, effective_agent(), shown_profile(), effective_workspace())))
    return;
  // The same session again after a reconnect keeps what the screen shows
  // (a replay of the service's, should one come, takes its place).
  if (!keep_transcript) {
    // The input and its history go with the transcript. User messages that the service sends back
    // refill the history through append_request_echo.
    messages.clear();
    chat_input.clear();
    input_history.clear();
    input_cursor = 0;
    chat_scroll = 0;
    slash_selected = 0;
    history_index.reset();
    saved_input.clear();
  }
  activity_text.reset();
  turn_started_at.reset();
  // State of the earlier session or connection; left in place, an old mode, permission prompt or
  // running turn would be shown for the resumed session.
  chat.session_id.reset();
  chat.session_mode.reset();
  chat.command_menu.reset();
  chat.multi_agent_turn.reset();
  chat.turn_active = false;
  chat.clear_permission();
  chat.last_error.reset();
  chat.system_texts.clear();
  clear_status_of_chat();
  chat_started = true;
  // Set without waiting for SessionReady, so a message typed right away already carries Resume
  // with this id.
  selected_session = id;
  start_new_session = false;
  hint = "resuming session " + text::first_chars(id, 12);
}

// Without a mode state from the session, only the fixed mode names are accepted. With one, the
// argument is resolved against what the session offers and sent in the form that state asks for.
// The hint says "requested" because chat.session_mode is not changed here.
void TuiApp::set_chat_mode(std::string_view argument) {
  auto state = chat::parse_session_mode_state(chat.session_mode);
  if (!state) {
    auto mode = chat::canonical_chat_mode(argument);
    if (!mode) {
      push_local_notice("Unknown mode. Valid: default, plan, accept, bypass, dontask.");
      return;
    }
    if (send_chat_command({msg::SetMode{*mode}})) hint = "requested mode " + *mode;
    return;
  }
  auto value = chat::resolve_session_mode_value(chat.session_mode, argument);
  if (!value) {
    push_local_notice(chat::session_mode_options_text(chat.session_mode).value_or("Unknown mode."));
    return;
  }
  bool sent = false;
  // Some sessions take a mode directly, others as the value of a configuration option, which can
  // be addressed only by its id.
  if (state->uses_set_mode) {
    sent = send_chat_command({msg::SetMode{*value}});
  } else if (!state->config_id) {
    push_local_notice("Session mode config is missing a config id.");
    return;
  } else {
    sent = send_chat_command({msg::SetConfigOption{*state->config_id, *value}});
  }
  if (sent) hint = "requested mode " + *value;
}

// Clears the prompt as soon as the answer is queued, so a second /allow or /deny finds nothing
// pending.
void TuiApp::clear_pending_permission_after_response(std::string hint_text) {
  chat.clear_permission();
  hint = std::move(hint_text);
}

void TuiApp::push_help_message() { push_local_notice(kHelp); }

void TuiApp::open_overlay(OverlayKind kind) {
  // The log's starting scroll is a huge value rather than a computed line count, because the
  // number of wrapped lines depends on the page width, unknown here. Half the maximum leaves room
  // to add to it without wrapping round to zero.
  overlay = Overlay{kind, 0};
  // The log opens on its newest lines.
  if (kind == OverlayKind::Log) overlay->scroll = std::numeric_limits<std::size_t>::max() / 2;
}

// Builds the page anew from the key list or the log at each call, so a change of width needs no
// stored state. Without an open overlay the result is empty.
std::vector<std::string> TuiApp::overlay_lines(std::size_t width) const {
  std::vector<std::string> out;
  if (!overlay) return out;
  // Width 0 is raised to 1, so the wrapping is never asked for pieces of no width.
  auto add = [&out, width](std::string_view line) {
    if (line.empty()) out.emplace_back();
    for (auto piece : chat::wrap_pieces(line, std::max<std::size_t>(width, 1))) out.emplace_back(piece);
  };
  if (overlay->kind == OverlayKind::Keys) {
    for (const char* line : kKeys) add(line);
    return out;
  }
  for (const auto& entry : message_log) {
    std::size_t start = 0;
    for (;;) {
      // Entries may hold several lines: "a\n\nb" is added as "a", "" and "b", which keeps the
      // blank line between them.
      const auto end = entry.find('\n', start);
      add(std::string_view(entry).substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return out;
}

void TuiApp::log_status() {
  // The status message has precedence, so a hint set while one is shown is not logged until the
  // message is cleared.
  const auto& current = status_message ? status_message : hint;
  // Compared with the last logged text only: A, A, B, A is logged as A, B, A.
  if (!current || current->empty() || current == last_logged_) return;
  // The full text is remembered, not the shortened one, so a long line that stays on the screen
  // still compares equal and is not logged again.
  last_logged_ = current;
  // A line is kept up to a bound: the service's error texts carry what
  // peers sent.
  constexpr std::size_t kLineLimit = 4096;
  // The limit counts bytes, so the cut is moved back to a character boundary: a three-byte
  // character starting at byte 4095 is left out whole.
  message_log.push_back(
      current->size() > kLineLimit ? current->substr(0, text::floor_boundary(*current, kLineLimit)) + "…" : *current);
  // One entry is added per call, so removing one is enough to hold the limit: 501 becomes 500.
  if (message_log.size() > kMessageLogLimit) message_log.pop_front();
}

// Handles user text coming from the service. When the last entry is the same text from
// submit_user_message it is not shown twice; in a replay, which starts with an empty transcript,
// it is added.
void TuiApp::append_request_echo(const std::string& text) {
  if (text.empty()) return;
  if (messages.empty() || messages.back().kind != ChatMessageKind::User || messages.back().text != text)
    messages.push_back({text, std::nullopt, ChatMessageKind::User});
  record_input_history(text);
}

// A tool call and its later updates share an id, so they stay one entry that changes in place,
// where it first appeared. Without an id there is nothing to match and an entry is appended each
// time.
void TuiApp::upsert_work_message(const std::optional<std::string>& id, std::string text) {
  chat_scroll = 0;
  if (id) {
    for (auto& m : messages) {
      if (m.kind == ChatMessageKind::Work && m.work_id == id) {
        m.text = std::move(text);
        return;
      }
    }
  }
  messages.push_back({std::move(text), id, ChatMessageKind::Work});
}

// Shared by the events that end the connection. The session ids are kept, because a reconnect
// resumes selected_session.
void TuiApp::lost_turn() {
  turn_started_at.reset();
  activity_text.reset();
  chat.agent_install.reset();
  // The service forgets the turn with the connection: a flag left set would
  // refuse "/new" and make Esc send cancels for ever.
  chat.turn_active = false;
  chat.clear_permission();
}

void TuiApp::apply_session_update(const Json& payload) {
  // Every access is checked first: reading a missing key of a const object is not allowed, and
  // get_ref throws on another type. An update of an unexpected shape is ignored.
  if (!payload.is_object() || !payload.contains("update")) return;
  const Json& u = payload["update"];
  if (!u.is_object() || !u.contains("sessionUpdate") || !u["sessionUpdate"].is_string()) return;
  const std::string& kind = u["sessionUpdate"].get_ref<const std::string&>();
  // Null when the update has no content; content_text is given the pointer and its empty result is
  // handled at each use.
  const Json* content = u.contains("content") ? &u["content"] : nullptr;
  if (kind == "plan") {
    push_notice("Plan updated.");
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    if (auto work = chat::tool_work_message(u)) upsert_work_message(work->first, std::move(work->second));
    activity_text = chat::tool_activity_text(u);
  } else if (kind == "user_message_chunk") {
    if (auto t = chat::content_text(content)) append_request_echo(*t);
  } else if (kind == "agent_message_chunk") {
    auto t = chat::content_text(content);
    if (!t || t->empty()) return;
    // Chunks are joined while the last entry is agent text: "Hel" and "lo" become "Hello". Any
    // other entry in between starts a new one, and text marked from_service is not extended.
    if (!messages.empty() && messages.back().kind == ChatMessageKind::AgentText && !messages.back().from_service)
      messages.back().text += *t;
    else messages.push_back({std::move(*t), std::nullopt, ChatMessageKind::AgentText});
  } else if (kind == "agent_thought_chunk") {
    // Thoughts go to the activity text, each replacing the one before, and never into the
    // transcript.
    if (auto t = chat::content_text(content)) activity_text = "Thought: " + chat::one_line(*t);
  }
}

// Takes the event by reference and copies what it needs, because the caller still hands the same
// event to the chat state afterwards.
void TuiApp::apply_chat_event(hm_client::events::chat::ChatEvent& event) {
  std::visit(common::overloaded{
                 [this](ev::Config& e) {
                   // The service's default fills a gap only; an agent already chosen is kept.
                   if (!selected_agent) selected_agent = e.default_agent;
                   picker.agents = e.agents;
                 },
                 [this](ev::AgentReady& e) { hint = "agent " + e.agent + " " + e.version + " ready"; },
                 [this](ev::SessionReady& e) {
                   chat_started = true;
                   // From here on messages carry Resume with this id, including those of a session
                   // the service started itself.
                   selected_session = e.session_id;
                   start_new_session = false;
                 },
                 [this](ev::PermissionRequest& e) {
                   activity_text.reset();
                   push_notice(chat::permission_prompt_text(e.request_id, e.request));
                 },
                 [this](ev::TurnStatus& e) {
                   if (e.active) {
                     hint.reset();
                     chat_started = true;
                     // A turn submitted here already has its start; one that began otherwise gets
                     // the time of this event.
                     if (!turn_started_at) turn_started_at = Clock::now();
                   } else {
                     turn_started_at.reset();
                     activity_text.reset();
                   }
                 },
                 [this](ev::ReplayStart&) { replaced_ = std::exchange(messages, {}); },
                 [this](ev::ReplayDone&) {
                   // A replay that brought no conversation (an agent that
                   // keeps no history) leaves the one on the screen.
                   auto replaced = std::exchange(replaced_, std::nullopt);
                   // Notices do not count as conversation, since one may arrive during a replay
                   // that brings no history.
                   const bool conversation = std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) {
                     return m.kind != ChatMessageKind::Notice;
                   });
                   // Without a matching ReplayStart there is nothing to restore, and a replay with
                   // real messages takes the old transcript's place.
                   if (!replaced || conversation) return;
                   // Notices that came during the replay follow the restored entries: an old user
                   // and agent message plus one new notice give three entries in that order.
                   for (auto& m : messages) replaced->push_back(std::move(m));
                   messages = std::move(*replaced);
                 },
                 [this](ev::SystemText& e) {
                   // The last value marks the text as from_service, so later agent chunks begin
                   // their own entry instead of being appended to it.
                   if (!e.text.empty()) messages.push_back({e.text, std::nullopt, ChatMessageKind::AgentText, true});
                 },
                 [this](ev::AcpNotification& e) { apply_session_update(e.payload); },
                 // While it runs the working line says it (from the chat
                 // state); its end stays in the transcript. Why it failed
                 // comes next as the turn's own error.
                 [this](ev::AgentInstall& e) {
                   const std::string what = e.package + " for " + e.agent;
                   const std::string after = std::to_string(e.elapsed_seconds) + " s";
                   if (e.state == "installed") push_notice("Installed " + what + " in " + after + ".");
                   else if (e.state == "failed") push_notice("Installing " + what + " failed after " + after + ".");
                 },
                 [this](ev::Error& e) {
                   // Kept in two places: the status can be replaced or cleared later, while the
                   // notice stays in the transcript.
                   status_message = e.error;
                   status_source = StatusSource::Chat;
                   turn_started_at.reset();
                   activity_text.reset();
                   push_notice("Error: " + e.error);
                 },
                 [](auto&) {},
             },
             event);
}

void TuiApp::apply_chat_socket_event(chat_socket::ChatSocketEvent event) {
  // Looks at the last entry only, so repeated closings in a row give one notice, but the same text
  // appears again after anything else.
  auto notice_once = [this](const std::string& text) {
    if (messages.empty() || messages.back().kind != ChatMessageKind::Notice || messages.back().text != text)
      push_notice(text);
  };
  std::visit(common::overloaded{
                 [this](sev::Connected&) {
                   chat_connected = true;
                   clear_status_of_chat();
                   // Taken out as it is read, so one reconnect command leads to one resume; a
                   // later Connected event finds nothing to resume.
                   if (auto id = std::exchange(reconnect_resume_session, std::nullopt)) {
                     resume_chat_session(*id, true);
                     push_local_notice("Reconnected.");
                   }
                 },
                 [this, &notice_once](sev::Disconnected&) {
                   chat_connected = false;
                   lost_turn();
                   notice_once("Chat websocket closed.");
                 },
                 [this, &notice_once](sev::Unreachable&) {
                   chat_connected = false;
                   // This is what makes intercept_reconnect_command accept the word that the
                   // message below asks for.
                   reconnect_offered = true;
                   lost_turn();
                   status_message = kUnreachable;
                   status_source = StatusSource::Chat;
                   notice_once(kUnreachable);
                 },
                 [this](sev::SocketError& e) {
                   // Has to be worked out before the two assignments below, which would make the
                   // comparison true every time. The status still changes on a repeat; only the
                   // notice is left out.
                   const bool repeated = status_source == StatusSource::Chat && status_message == e.what();
                   status_message = e.what();
                   status_source = StatusSource::Chat;
                   // A frame that did not read is one notice; the connection
                   // and the turn go on (a newer service's kind must not
                   // stop the working line).
                   if (e.lost) {
                     chat_connected = false;
                     lost_turn();
                   }
                   if (!repeated) push_notice(std::string("Chat websocket error: ") + e.what());
                 },
                 [this](sev::Event& e) {
                   // Comes first because the next line moves the event away. The handlers
                   // therefore see the chat state as it was before this event.
                   apply_chat_event(e.event);
                   chat.apply_event(std::move(e.event));
                 },
             },
             event);
}

}  // namespace hm_tui::app
