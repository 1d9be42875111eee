// The settings and runtime-status popups without a service: navigation,
// the current choice of each row, choices applied and the writes they make,
// the read-only rule after the first message, the lists the state streams
// replace, and every line the popups draw (rows, colours, windowing, the
// hints, detail views).

#include "common/json_text.hpp"
#include "hm_client/events/chat.hpp"
#include "hm_tui/app.hpp"
#include "hm_tui/canvas.hpp"
#include "hm_tui/render.hpp"
#include "hm_tui/rows.hpp"
#include "hm_tui/text.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

namespace hm_tui::test {
namespace {

using app::PopupLevel;
using app::PopupMode;
using app::PopupState;
using app::TuiApp;
using canvas::Color;
using canvas::Line;
using common::Json;
namespace rt = hm_client::runtime::types;
namespace st = hm_client::sessions::types;
namespace rev = runtime_socket::runtime_event;

// Joins the spans without their styles, so that wording and colours can be checked apart.
std::string text_of(const Line& line) {
  std::string out;
  for (const auto& span : line) out += span.text;
  return out;
}

std::vector<std::string> line_texts(const std::vector<render::PopupLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(text_of(line.spans));
  return out;
}

// Builds a value through the decoder of its record type, so the helpers below have to supply JSON
// which that type accepts.
template <class T>
T read(const std::string& json) {
  return common::record::from_value<T>(common::json_text::parse_json(json));
}

// An empty reason is written as JSON null. The id serves as the kind too, which is why the detail
// view further down shows the same word for both.
rt::ChannelRuntime channel(const std::string& id, const std::string& status, const std::string& reason = "") {
  Json row = {{"instance_id", id},     {"kind", id},       {"version", nullptr},
              {"plugin_dir", nullptr}, {"status", status}, {"reason", reason.empty() ? Json(nullptr) : Json(reason)}};
  return read<rt::ChannelRuntime>(row.dump());
}

// The status is an object tagged by "type", and only the exited form carries an exit code.
st::SessionListItem terminal(const std::string& id, bool running) {
  Json status = running ? Json{{"type", "running"}, {"tool", "claude"}}
                        : Json{{"type", "exited"}, {"tool", "claude"}, {"exit_code", 1}};
  Json row = {{"session_id", id},         {"tool", "claude"},         {"status", status},
              {"created_at", 0},          {"project_path", nullptr},  {"profile_id", nullptr},
              {"profile_label", nullptr}, {"launch_target", nullptr}, {"tmux_session", nullptr}};
  return read<st::SessionListItem>(row.dump());
}

// The other fields keep their defaults; the row drawn from it shows "-" in its last column.
rt::AgentRuntime host(const std::string& thread, bool busy) {
  rt::AgentRuntime a;
  a.thread_id = thread;
  a.busy = busy;
  return a;
}

hm_client::launcher::types::LauncherPreferencesResponse preferences(const std::string& agent,
                                                                    std::optional<std::string> default_profile) {
  hm_client::launcher::types::LauncherPreferencesResponse p;
  p.selected_agent = agent;
  p.default_agent = agent;
  p.default_profile_id = std::move(default_profile);
  return p;
}

hm_client::profiles::ModelProfileSummary profile(const std::string& id, const std::string& label) {
  hm_client::profiles::ModelProfileSummary p;
  p.id = id;
  p.label = label;
  p.provider_label = "Provider " + id;
  return p;
}

// The short id is the first eight bytes, so "c0dex-one-1" becomes "c0dex-on". Use ASCII ids here,
// as substr counts bytes.
hm_client::sessions::types::LaunchSessionInfo saved(const std::string& agent, const std::string& id) {
  hm_client::sessions::types::LaunchSessionInfo s;
  s.agent_id = agent;
  s.session_id = id;
  s.short_id = id.substr(0, 8);
  s.title = "title " + id;
  s.workspace = "/w";
  return s;
}

// An app with the picker filled: agents codex and gemini, two profiles,
// two workspaces, three saved sessions (two of codex).
TuiApp picker_app() {
  TuiApp app;
  app.picker.agents = {{"codex", "Codex", ""}, {"gemini", "Gemini CLI", ""}};
  app.picker.profiles = {profile("p1", "First"), profile("p2", "Second")};
  app.picker.workspaces = {{"/w", true, false}, {"/x", false, false}};
  // The gemini session stands between the two of codex on purpose of index checks: in the list
  // filtered to codex the second entry is number 1, while in this vector it is number 2.
  app.picker.launch_sessions = {saved("codex", "c0dex-one-1"), saved("gemini", "9e31-aaaa"),
                                saved("codex", "c0dex-two-2")};
  return app;
}

// Replaces the whole popup state, so nothing set on an earlier popup carries over; the highlight
// starts at row 0.
void open(TuiApp& app, PopupMode mode, PopupLevel level, std::size_t category, bool settings) {
  app.popup = PopupState{mode, level, category, 0, 0, settings};
}

TEST(PopupNavigation, UpAndDownWrapAndEmptyListsStayAtZero) {
  TuiApp app = picker_app();
  app.snapshot.tunnels.clear();
  app.snapshot.channels = {channel("a", "running"), channel("b", "running"), channel("c", "running")};
  // In the status popup the categories are channels, tunnels, agents and sessions, 0 to 3. In the
  // settings popup they are agents, profiles, workspaces and sessions, followed by the "done" row.
  open(app, PopupMode::Menu, PopupLevel::Items, 0, false);
  app.popup_move_up();
  EXPECT_EQ(app.popup->selected, 2u) << "up from the first of 3 rows";
  app.popup_move_down();
  EXPECT_EQ(app.popup->selected, 0u) << "down from the last";
  // Tunnels, which were emptied above. With no rows there is nothing to wrap to, and both
  // directions have to leave the highlight at 0.
  app.popup->category = 1;
  app.popup_move_down();
  EXPECT_EQ(app.popup->selected, 0u);
  app.popup_move_up();
  EXPECT_EQ(app.popup->selected, 0u);
  // Settings has five top rows, status four.
  open(app, PopupMode::Menu, PopupLevel::Categories, 0, true);
  app.popup_move_up();
  EXPECT_EQ(app.popup->selected, 4u);
  open(app, PopupMode::Menu, PopupLevel::Categories, 0, false);
  app.popup_move_up();
  EXPECT_EQ(app.popup->selected, 3u);
}

// A filter narrows what the keys move over; one that leaves nothing lets
// Enter choose nothing, and Esc drops it before it leaves the level.
TEST(PopupNavigation, AFilterNarrowsTheRowsTheKeysMoveOver) {
  TuiApp app = picker_app();
  // The profile list: row 0 is "direct", row 1 "First" and row 2 "Second".
  open(app, PopupMode::Category, PopupLevel::Items, 1, true);
  EXPECT_EQ(app.popup_choices(), (std::vector<std::size_t>{0, 1, 2}));
  // Matching ignores case. The result holds row numbers of the full list, {2}, and not positions
  // among the rows left, so the highlight can be used as a row number under any filter.
  app.popup->filter = "SEC";
  app.clamp_popup_selection();
  EXPECT_EQ(app.popup_choices(), std::vector<std::size_t>{2});
  EXPECT_EQ(app.popup->selected, 2u) << "the one row left";
  app.popup->filter = "ir";
  // Setting the filter does not move the highlight. The clamp must follow each change, or the
  // highlight could stay on a row that is filtered out.
  app.clamp_popup_selection();
  EXPECT_EQ(app.popup_choices(), (std::vector<std::size_t>{0, 1})) << "direct and First";
  // Moving by several rows stops at the last row left, where single steps wrap round.
  app.popup_move_by(10);
  EXPECT_EQ(app.popup->selected, 1u);
  app.popup_move_to_end(false);
  EXPECT_EQ(app.popup->selected, 0u);

  app.popup->filter = "nothing like it";
  app.clamp_popup_selection();
  // With no row left Enter must not fall back to the old highlight: no profile is set and the
  // popup stays open.
  app.popup_enter();
  EXPECT_FALSE(app.selected_profile);
  ASSERT_TRUE(app.popup);
  app.popup_back();
  ASSERT_TRUE(app.popup) << "the filter goes first";
  EXPECT_TRUE(app.popup->filter.empty());
  app.popup_back();
  EXPECT_FALSE(app.popup);
}

TEST(PopupNavigation, EscLeavesByTheWayThePopupCameIn) {
  TuiApp app = picker_app();
  // In Category mode there is no level above the list, so a single Esc closes it; in Menu mode the
  // same list leads back to the categories first.
  open(app, PopupMode::Category, PopupLevel::Items, 2, true);
  app.popup_back();
  EXPECT_FALSE(app.popup) << "a list opened by /workspaces closes";

  open(app, PopupMode::Menu, PopupLevel::Items, 2, true);
  app.popup_back();
  ASSERT_TRUE(app.popup);
  EXPECT_EQ(app.popup->level, PopupLevel::Categories);
  EXPECT_EQ(app.popup->selected, 2u) << "the category stays highlighted";
  app.popup_back();
  EXPECT_FALSE(app.popup);

  app.snapshot.channels = {channel("a", "running"), channel("b", "running")};
  // Row 5 does not exist among two channels, as when the list shrank while the detail was open.
  // Going back gives row 1, the last one.
  app.popup = PopupState{PopupMode::Menu, PopupLevel::Detail, 0, 5, 0, false};
  app.popup_back();
  EXPECT_EQ(app.popup->level, PopupLevel::Items);
  EXPECT_EQ(app.popup->selected, 1u) << "the detail's row, clamped to the list";
}

TEST(PopupChoices, NothingChosenShowsTheFallbacksAndMarksDirect) {
  TuiApp app;
  // The settings categories by number: 0 agent, 1 profile, 2 workspace, 3 session. Profile and
  // session name their row 0, "direct" and "new"; the other two show a dash.
  EXPECT_EQ(app.agent_category_value(0), "—");
  EXPECT_EQ(app.agent_category_value(1), "direct");
  EXPECT_EQ(app.agent_category_value(2), "—");
  EXPECT_EQ(app.agent_category_value(3), "new");
  EXPECT_TRUE(app.agent_item_is_effective(1, 0));
  EXPECT_TRUE(app.agent_item_is_effective(3, 0));
  // Counted in characters: a multi-byte id is not cut inside one.
  app.selected_session = "ééééééééé";
  // Nine characters of two bytes each are cut to eight characters, 16 bytes. Cutting at eight
  // bytes would leave only four of them.
  EXPECT_EQ(app.agent_category_value(3), "éééééééé");
}

TEST(PopupChoices, AnotherAgentClearsTheOtherChoicesTheSameKeepsThem) {
  TuiApp app = picker_app();
  app.selected_agent = "codex";
  app.selected_profile = "p1";
  app.selected_workspace = "/w";
  // Row 0 is "codex", the agent already chosen, so profile and workspace stay.
  app.apply_agent_popup_selection(0, 0);
  EXPECT_EQ(app.selected_profile, "p1");
  EXPECT_EQ(app.selected_workspace, "/w");
  // Profile and workspace were chosen for codex and must not pass to gemini, which gets its own
  // from the preferences or the defaults.
  app.apply_agent_popup_selection(0, 1);
  EXPECT_EQ(app.selected_agent, "gemini");
  EXPECT_FALSE(app.selected_profile);
  EXPECT_FALSE(app.selected_workspace);
  EXPECT_EQ(app.hint, "selected agent gemini");
  app.apply_agent_popup_selection(0, 7);
  EXPECT_EQ(app.selected_agent, "gemini") << "out of range does nothing";
}

TEST(PopupChoices, DirectIsAChoiceOfItsOwnWrittenAsNoProfile) {
  TuiApp app = picker_app();
  // With "p2" as the default, row 2 is the effective one although the user has chosen nothing.
  app.picker.preferences = preferences("codex", "p2");
  EXPECT_EQ(app.agent_category_value(1), "p2") << "the default profile";
  EXPECT_FALSE(app.agent_item_is_effective(1, 0));
  EXPECT_TRUE(app.agent_item_is_effective(1, 2));

  // Row 0 has to be stored as a choice. Were it kept as "nothing chosen", effective_profile()
  // would fall back to "p2" again.
  app.apply_agent_popup_selection(1, 0);
  EXPECT_EQ(app.hint, "direct profile");
  EXPECT_EQ(app.effective_profile(), "direct") << "the default does not come back";
  EXPECT_TRUE(app.agent_item_is_effective(1, 0));
  EXPECT_FALSE(app.agent_item_is_effective(1, 2));
  // The operation is a variant: monostate when there is nothing to write, a request at index 1, or
  // a string with the reason for a refusal.
  auto operation = app.agent_popup_pref_operation(1);
  auto* request = std::get_if<1>(&operation);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->path, "/api/launcher/agent-profile");
  EXPECT_EQ(request->method, hm_client::HttpMethod::Put);
  // The preference write spells direct as null, while the chat frame below spells it "direct".
  // Both come from the same choice.
  EXPECT_EQ(request->body->dump(), R"({"agentId":"codex","profileId":null})");

  // The next message carries it.
  auto [tx, rx] = common::sync::channel<chat_socket::ChatClientMessage>();
  app.chat_sender = std::move(tx);
  // Submitting puts the message into the channel, so the frame can be taken from the receiving end
  // and encoded without a socket.
  app.submit_user_message("hello");
  auto sent = rx.take_ready(1);
  ASSERT_EQ(sent.size(), 1u);
  const Json frame = Json::parse(hm_client::events::chat::encode_chat_client_message(sent[0]).value());
  EXPECT_EQ(frame["profileId"], "direct");

  app.apply_agent_popup_selection(1, 1);
  // The hint shows the label "First"; the request carries the id "p1".
  EXPECT_EQ(app.hint, "selected profile First");
  operation = app.agent_popup_pref_operation(1);
  EXPECT_EQ(std::get<1>(operation).body->dump(), R"({"agentId":"codex","profileId":"p1"})");
}

TEST(PopupChoices, WritesWithoutAnAgentAreRefusedWithTheirText) {
  TuiApp app = picker_app();
  // No agent is chosen and no preferences are loaded. An agent write then has nothing to send,
  // while a profile write is refused, because its body names the agent it belongs to.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(app.agent_popup_pref_operation(0)));
  EXPECT_EQ(std::get<std::string>(app.agent_popup_pref_operation(1)), "select an agent before choosing a profile");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(app.agent_popup_pref_operation(2))) << "no workspace chosen";
  // Row 1 is "/x". The missing workspace was noticed before the missing agent; now that a
  // workspace is chosen, the lack of an agent is what stops the write.
  app.apply_agent_popup_selection(2, 1);
  EXPECT_EQ(std::get<std::string>(app.agent_popup_pref_operation(2)), "select an agent before choosing a workspace");
  app.selected_agent = "gemini";
  // Once an agent is set, the same calls give requests, and the workspace chosen earlier is used.
  EXPECT_EQ(std::get<1>(app.agent_popup_pref_operation(0)).body->dump(), R"({"agentId":"gemini"})");
  EXPECT_EQ(std::get<1>(app.agent_popup_pref_operation(2)).body->dump(), R"({"agentId":"gemini","workspace":"/x"})");
}

TEST(PopupChoices, SessionItemsAreTheEffectiveAgentsAndAChoiceResumes) {
  TuiApp app = picker_app();
  EXPECT_EQ(app.agent_session_items().size(), 3u) << "no agent: all";
  app.selected_agent = "codex";
  ASSERT_EQ(app.agent_session_items().size(), 2u);
  // Two codex sessions plus row 0, "new".
  EXPECT_EQ(app.popup_item_count(true, 3), 3u) << "with the new-session row";
  auto [tx, rx] = common::sync::channel<chat_socket::ChatClientMessage>();
  app.chat_sender = std::move(tx);
  // Row 2 is entry 1 of the filtered list, "c0dex-two-2". Looking up entry 1 in the unfiltered
  // picker would resume the gemini session.
  app.apply_session_popup_selection(2);
  EXPECT_EQ(app.selected_session, "c0dex-two-2");
  EXPECT_TRUE(app.agent_item_is_effective(3, 2));
  auto sent = rx.take_ready(2);
  ASSERT_EQ(sent.size(), 1u);
  const Json frame = Json::parse(hm_client::events::chat::encode_chat_client_message(sent[0]).value());
  EXPECT_EQ(frame["type"], "resume_session");
  EXPECT_EQ(frame["sessionId"], "c0dex-two-2");
}

TEST(PopupChoices, AfterTheFirstMessageOnlySessionsCanBeChosen) {
  // The test starts no service behind this endpoint. What it checks comes from the app's own state
  // and from the chat channel.
  auto endpoint = std::make_shared<transport::SharedEndpoint>(
      hm_client::endpoint::ServerEndpoint{"http://127.0.0.1:1/hm", "t"}, std::nullopt, std::nullopt);
  transport::HttpTransport http(endpoint);
  TuiApp app = picker_app();
  app.chat_started = true;
  open(app, PopupMode::Category, PopupLevel::Items, 0, true);
  // Row 1 is "gemini". Enter must leave selected_agent empty, set the hint and keep the popup
  // open.
  app.popup->selected = 1;
  hm_test::run_async(app.popup_enter(http));
  EXPECT_EQ(app.hint, app::kSettingsReadOnly);
  EXPECT_FALSE(app.selected_agent);
  ASSERT_TRUE(app.popup) << "it stays open";

  auto [tx, rx] = common::sync::channel<chat_socket::ChatClientMessage>();
  app.chat_sender = std::move(tx);
  // Sessions, category 3, stay selectable after the chat has started. With no agent chosen the
  // list holds all three, so row 1 is the first one.
  open(app, PopupMode::Category, PopupLevel::Items, 3, true);
  app.popup->selected = 1;
  hm_test::run_async(app.popup_enter(http));
  EXPECT_FALSE(app.popup);
  EXPECT_EQ(rx.take_ready(2).size(), 1u) << "the resume went out";
}

TEST(PopupRuntimeLists, AShrunkListMovesTheHighlightAndErrorsClearByTheirOwnSource) {
  TuiApp app;
  app.snapshot.sessions = {terminal("a", true), terminal("b", true), terminal("c", true)};
  open(app, PopupMode::Menu, PopupLevel::Items, 3, false);
  app.popup->selected = 2;
  // A list event replaces the whole list. The highlight at 2 of three rows moves to 1 when two are
  // left, and to 0 when none are.
  app.apply_runtime_socket_event(rev::Sessions{{terminal("a", true), terminal("b", true)}});
  EXPECT_EQ(app.popup->selected, 1u);
  app.apply_runtime_socket_event(rev::Sessions{});
  EXPECT_EQ(app.popup->selected, 0u);

  // The error carries the source it came from. A channel update leaves it standing; the next
  // tunnel update clears it, even with an empty list.
  app.apply_runtime_socket_event(rev::SocketError{"failed to connect /ws/tunnels: refused", StatusSource::Tunnels});
  app.apply_runtime_socket_event(rev::Channels{{channel("a", "running")}});
  EXPECT_EQ(app.status_message, "failed to connect /ws/tunnels: refused");
  app.apply_runtime_socket_event(rev::Tunnels{});
  EXPECT_FALSE(app.status_message);
  EXPECT_TRUE(app.last_refresh_at);
}

TEST(PopupRows, RowBuildersTextsAndColours) {
  auto channel_line = render::rows::channel_row(channel("testchat", "crashed", "exit 9"));
  // The name is padded to 14 columns and the status to 12, followed by "-" for the missing
  // version. The gap and the reason are spans 3 and 4, so a row without a reason has three spans.
  EXPECT_EQ(text_of(channel_line), "testchat      crashed     -  exit 9");
  EXPECT_EQ(channel_line[1].style.fg, Color::Red);
  EXPECT_TRUE(channel_line[1].style.bold);
  EXPECT_EQ(channel_line[4].style.fg, Color::Red);
  EXPECT_EQ(render::rows::channel_row(channel("c", "running", "")).size(), 3u) << "an empty reason adds nothing";
  EXPECT_EQ(render::rows::channel_row(channel("c", "running"))[1].style.fg, Color::Green);
  // The underscore of the wire name is shown as a hyphen, and the eleven characters are padded to
  // the twelve of the status column.
  EXPECT_EQ(render::rows::channel_row(channel("c", "not_started"))[1].text, "not-started ");

  auto agent_line = render::rows::agent_row(host("t1", true));
  EXPECT_EQ(text_of(agent_line), "t1                busy    -");
  EXPECT_EQ(agent_line[1].style.fg, Color::Yellow);
  EXPECT_EQ(render::rows::agent_row(host("t1", false))[1].style.fg, Color::Green);

  auto long_id = render::rows::session_row(terminal("0123456789abcdefghij", true));
  // Long ids are cut to twelve characters and short ones padded, both with the gap to 14 columns,
  // so that the tool column lines up.
  EXPECT_EQ(long_id[0].text, "0123456789ab  ");
  EXPECT_EQ(long_id[1].style.fg, Color::Cyan);
  EXPECT_EQ(long_id[2].text, "claude      ");
  auto short_id = render::rows::session_row(terminal("abcde", false));
  EXPECT_EQ(short_id[0].text, "abcde         ");
  EXPECT_EQ(short_id[1].style.fg, Color::Magenta);

  auto tunnel = read<rt::TunnelRuntime>(
      R"({"provider":"ngrok","url":null,"status":{"state":"failed","error":"x"},"uptime_secs":3})");
  auto tunnel_line = render::rows::tunnel_row(tunnel);
  // The status text comes from the "state" member; a null url is shown as "-".
  EXPECT_EQ(text_of(tunnel_line), "ngrok         failed    -");
  EXPECT_EQ(tunnel_line[1].style.fg, Color::Red);

  EXPECT_EQ(text_of(render::rows::workspace_row({"/w", true, false})), "/w  (default)");
  EXPECT_EQ(text_of(render::rows::agent_info_row({"codex", "Codex", ""})), "codex         Codex");
  // Greying has to replace the colour of each span, not just of the first, or parts of a read-only
  // row would still look selectable.
  for (const auto& span : render::readonly_option_row(render::rows::agent_info_row({"codex", "Codex", ""}))) {
    EXPECT_EQ(span.style.fg, Color::Default);
    EXPECT_TRUE(span.style.bold && span.style.dim);
  }
}

TEST(PopupLines, StatusCategoriesCountAndSummarise) {
  TuiApp app;
  app.snapshot.channels = {channel("testchat", "running")};
  app.snapshot.agents = {host("t1", true), host("t2", false)};
  app.snapshot.sessions = {terminal("s", true)};
  open(app, PopupMode::Menu, PopupLevel::Categories, 0, false);
  auto lines = render::command_popup_lines(app, 5);
  // A category without entries shows its bare count, "0", with no summary behind it.
  EXPECT_EQ(line_texts(lines),
            (std::vector<std::string>{"runtime status", "› channels  1  ·  1 running", "  tunnels  0",
                                      "  agents  2  ·  1 busy", "  sessions  1  ·  1 running"}));
  EXPECT_EQ(lines[1].style.bg, Color::Band) << "the highlighted row";
  EXPECT_EQ(lines[1].spans.back().style.fg, Color::Green);
  EXPECT_EQ(lines[3].spans.back().style.fg, Color::Yellow);
  // A crash outranks what is running: with one channel of each the summary says "1 crashed" in red
  // and leaves out the running one.
  app.snapshot.channels = {channel("testchat", "crashed"), channel("b", "running")};
  lines = render::command_popup_lines(app, 5);
  EXPECT_EQ(line_texts(lines)[1], "› channels  2  ·  1 crashed");
  EXPECT_EQ(lines[1].spans.back().style.fg, Color::Red);

  // Category 1, tunnels, has no entries, and the list shows a placeholder line instead of staying
  // blank.
  app.popup = PopupState{PopupMode::Menu, PopupLevel::Items, 1, 0, 0, false};
  EXPECT_EQ(line_texts(render::command_popup_lines(app, 5)),
            (std::vector<std::string>{"runtime status / tunnels", "  no entries"}));
}

TEST(PopupLines, DetailViewsAndAVanishedEntry) {
  TuiApp app;
  app.snapshot.channels = {channel("testchat", "running")};
  app.snapshot.sessions = {terminal("0123456789abcdef", false)};
  app.popup = PopupState{PopupMode::Menu, PopupLevel::Detail, 0, 0, 0, false};
  EXPECT_EQ(
      line_texts(render::command_popup_lines(app, 5)),
      (std::vector<std::string>{"runtime status / channels", "channel testchat", "instance_id: testchat",
                                "kind: testchat", "status: running", "version: -", "plugin_dir: -", "reason: -"}));
  // Only the category changes; the entry looked at remains number 0, now of the sessions. The id
  // is cut to eight characters in the heading, and the tool appears under its display name.
  app.popup->category = 3;
  auto lines = line_texts(render::command_popup_lines(app, 5));
  EXPECT_EQ(lines[1], "session 01234567");
  EXPECT_EQ(lines[3], "tool: Claude");
  EXPECT_EQ(lines[4], "status: exited");
  // A state stream can empty the list while a detail is open. The view then has to say so and not
  // index past the end.
  app.snapshot.sessions.clear();
  EXPECT_EQ(line_texts(render::command_popup_lines(app, 5)),
            (std::vector<std::string>{"runtime status / sessions", "  no detail"}));
}

TEST(PopupLines, ThirtyOneProfilesInSevenRows) {
  TuiApp app;
  // With "direct" as row 0 there are 32 rows, and row n shows profile P(n-1).
  for (int i = 0; i < 31; ++i) app.picker.profiles.push_back(profile("p" + std::to_string(i), "P" + std::to_string(i)));
  open(app, PopupMode::Category, PopupLevel::Items, 1, true);
  struct Case {
    std::size_t selected;
    std::string first, last;
  };
  // The window keeps the highlight in its middle where it can: row 25 gives rows 22 to 28, "P21"
  // to "P27". Near the ends it stops at the list's edge, rows 0 to 6 for row 3 and rows 25 to 31
  // for row 31.
  for (const Case& c :
       {Case{3, "direct", "P5"}, Case{25, "P21", "P27"}, Case{31, "P24", "P30"}, Case{0, "direct", "P5"}}) {
    app.popup->selected = c.selected;
    const auto lines = line_texts(render::command_popup_lines(app, 7));
    // Title and hint come on top of the seven rows.
    ASSERT_EQ(lines.size(), 2u + 7u) << c.selected;
    EXPECT_NE(lines[2].find(c.first), std::string::npos) << c.selected << ": " << lines[2];
    // The blank after the label keeps a longer number from matching, as "P5" would match "P50".
    EXPECT_NE(lines[8].find(c.last + " "), std::string::npos) << c.selected << ": " << lines[8];
  }
  // Row 0 is direct, marked when nothing else is chosen.
  app.popup->selected = 0;
  EXPECT_EQ(line_texts(render::command_popup_lines(app, 7))[2], "› ● direct            no managed profile");
}

TEST(PopupLines, SettingsHintsAndTheGreyedRows) {
  TuiApp app = picker_app();
  app.selected_agent = "codex";
  open(app, PopupMode::Menu, PopupLevel::Categories, 0, true);
  auto lines = render::command_popup_lines(app, 5);
  EXPECT_EQ(line_texts(lines),
            (std::vector<std::string>{"settings", "editable before first message · Enter open/select · done returns",
                                      "› agents  codex", "  profiles  direct", "  workspaces  —", "  sessions  new",
                                      "  done  "}));
  // Span 3 is the value at the end of a category row. Here it is coloured as selectable; below it
  // is checked for the greyed style.
  EXPECT_EQ(lines[3].spans[3].style.fg, Color::Accent);

  // A user message in the transcript is enough to lock the settings; chat_started is not set here.
  app.messages.push_back({"hello", std::nullopt, chat::ChatMessageKind::User});
  lines = render::command_popup_lines(app, 5);
  EXPECT_EQ(line_texts(lines)[1], "read-only after chat starts; sessions stay loadable · done returns");
  // Profiles and workspaces, after the title, the hint and the agents row.
  for (std::size_t row : {3u, 4u}) {
    EXPECT_EQ(lines[row].spans[3].style.fg, Color::Default) << row;
    EXPECT_TRUE(lines[row].spans[3].style.dim) << row;
  }
  EXPECT_EQ(lines[5].spans[3].style.fg, Color::Accent) << "sessions are never greyed";

  struct Case {
    std::size_t category;
    bool editable;
    const char* hint;
  };
  for (const Case& c : {Case{3, true, "sessions can be loaded anytime · select resumes · Esc returns"},
                        Case{3, false, "sessions can be loaded anytime · select resumes · Esc returns"},
                        Case{0, true, "editable before first message · select applies · Esc returns"},
                        Case{0, false, "read-only after chat starts or session is active · Esc returns"}}) {
    TuiApp fresh = picker_app();
    // A selected session locks the agent list too, with no message sent. The session hint is the
    // same either way, since sessions can be chosen in both states.
    if (!c.editable) fresh.selected_session = "s1";
    open(fresh, PopupMode::Category, PopupLevel::Items, c.category, true);
    const auto out = render::command_popup_lines(fresh, 5);
    EXPECT_EQ(text_of(out[1].spans), c.hint) << c.category << " " << c.editable;
    if (c.category == 0 && !c.editable) {
      EXPECT_TRUE(out[2].spans[2].style.dim && out[2].spans[2].style.bold) << "an agent row greyed";
    }
  }

  // The session rows: new, then the agent's own with their state.
  TuiApp sessions = picker_app();
  sessions.selected_agent = "codex";
  // Entries 0 and 2 are the two codex sessions; the gemini one between them must not appear. Ids
  // are cut to eight characters, and "new" carries the mark because no session is selected.
  sessions.picker.launch_sessions[0].active = true;
  sessions.picker.launch_sessions[2].archived = true;
  open(sessions, PopupMode::Category, PopupLevel::Items, 3, true);
  const auto rows = render::command_popup_lines(sessions, 5);
  EXPECT_EQ(line_texts(rows),
            (std::vector<std::string>{
                "settings / sessions", "sessions can be loaded anytime · select resumes · Esc returns",
                "› ● new       start a new session", "    c0dex-on  active    codex       title c0dex-one-1  /w",
                "    c0dex-tw  archived  codex       title c0dex-two-2  /w"}));
  EXPECT_EQ(rows[3].spans[3].style.fg, Color::Accent);
  EXPECT_EQ(rows[4].spans[3].style.fg, Color::Gray);
}

TEST(PopupScreen, APopupInA24RowTerminalTakesEightRowsAndHidesTheInput) {
  TuiApp app = picker_app();
  app.chat_started = true;
  open(app, PopupMode::Category, PopupLevel::Items, 0, true);
  canvas::Canvas frame(80, 24);
  // Rendering goes into an in-memory canvas, so the screen can be read back row by row without a
  // terminal.
  render::render(frame, app);
  // Body rows 5 to 21; the popup is the last 8 of them.
  EXPECT_NE(frame.row_text(14).find("╭"), std::string::npos) << frame.row_text(14);
  // The top border in row 14 and the bottom one in row 21 make eight rows, which leaves six inside
  // for title, hint and entries.
  EXPECT_NE(frame.row_text(21).find("╰"), std::string::npos) << frame.row_text(21);
  EXPECT_NE(frame.row_text(15).find("settings / agents"), std::string::npos);
  // With the input hidden there is no place for a text cursor, so the frame must not set one.
  EXPECT_FALSE(frame.cursor());
  // The whole screen is searched for the input's placeholder, so the check holds wherever the box
  // might be drawn.
  for (int y = 0; y < 24; ++y) EXPECT_EQ(frame.row_text(y).find("type a message"), std::string::npos) << y;
}

}  // namespace
}  // namespace hm_tui::test
