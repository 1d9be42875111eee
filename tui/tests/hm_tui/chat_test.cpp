// The chat's pure parts and the app's chat side, as tables: session modes
// and permission answers, tool descriptions, the transcript's lines, the
// commands with what they queue for the chat socket, and the fold of socket
// events into the transcript.

#include "common/json.hpp"
#include "hm_tui/app.hpp"
#include "hm_tui/chat_modes.hpp"
#include "hm_tui/render.hpp"
#include "hm_tui/tools.hpp"
#include "hm_tui/transcript.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace hm_tui::app {
namespace {

using chat::ChatMessage;
using chat::ChatMessageKind;
using common::Json;
namespace ev = hm_client::events::chat::event;
namespace sev = chat_socket::socket_event;

// "plan" is current and stands second of two, so 1 and 2 are the valid numbers and 3 is the first
// one past the end.
const Json kModes = Json::parse(R"({"source":"session_mode","currentValue":"plan","options":[
  {"value":"default","name":"Default"},{"value":"plan","name":"Plan"}]})");

// The listing numbers options from 1, marks the current one with a star and shows each value in
// brackets. What a user types back is then resolved against the same JSON, so the printed numbers
// and the accepted ones must stay in step.
TEST(ChatModes, ListResolveAndLabel) {
  EXPECT_EQ(chat::session_mode_options_text(kModes),
            "Session mode\n1 Default (default)\n2 Plan (plan) *\nUse /mode <number|value>.");
  EXPECT_EQ(chat::session_mode_display_label(kModes), "Plan");
  struct Case {
    std::string argument;
    std::optional<std::string> value;
  };
  // A number is a position counted from 1, so "2" gives the second option and "0" nothing. A plus
  // sign is accepted, blanks around the argument are dropped and case is ignored. The long run of
  // nines does not fit an integer and must give no value rather than wrap round to some option.
  for (const Case& c : std::vector<Case>{{"2", "plan"},
                                         {"3", std::nullopt},
                                         {"PLAN", "plan"},
                                         {"0", std::nullopt},
                                         {"+1", "default"},
                                         {"  default ", "default"},
                                         {"", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"99999999999999999999999", std::nullopt}})
    EXPECT_EQ(chat::resolve_session_mode_value(kModes, c.argument), c.value) << c.argument;

  // An empty currentValue counts as absent, and currentModeId takes its place.
  EXPECT_EQ(
      chat::parse_session_mode_state(
          Json::parse(
              R"({"source":"session_mode","currentValue":"","currentModeId":"b","options":[{"value":"b","name":"B"}]})"))
          ->current_value,
      "b");
  // Nested options are flattened into one list in the order a, b, c. The entry "a" inherits the
  // name of its enclosing group, "b" keeps the group it states itself, and "c", which stands
  // outside, has none.
  const auto grouped = chat::parse_session_mode_state(Json::parse(
      R"({"source":"config_option","currentValue":"a","options":[{"name":"Safe","options":[{"value":"a","name":"A"},
      {"value":"b","name":"B","group":"Own"}]},{"value":"c","name":"C"}]})"));
  ASSERT_TRUE(grouped);
  // The source decides how a choice is sent: a config_option does not go out as a set_mode
  // message.
  EXPECT_FALSE(grouped->uses_set_mode);
  ASSERT_EQ(grouped->options.size(), 3u);
  EXPECT_EQ(grouped->options[0].group, "Safe");
  EXPECT_EQ(grouped->options[1].group, "Own");
  EXPECT_EQ(grouped->options[2].group, std::nullopt);
  // The source is compared with its case, unlike the mode a user types.
  EXPECT_FALSE(chat::parse_session_mode_state(
      Json::parse(R"({"source":"Session_Mode","currentValue":"a","options":[{"value":"a","name":"A"}]})")));
  // The sole option has no name, which leaves no state at all.
  EXPECT_FALSE(chat::parse_session_mode_state(
      Json::parse(R"({"source":"session_mode","currentValue":"a","options":[{"value":"a"}]})")));
  EXPECT_FALSE(chat::parse_session_mode_state(std::nullopt));

  // These names are resolved without any state from the service. Case, hyphens, underscores and
  // outer blanks make no difference, and "bypass" is a short form of a longer id.
  for (const auto& [typed, mode] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{{"Accept-Edits", "acceptEdits"},
                                                                       {"dont_ask", "dontAsk"},
                                                                       {"  PLAN ", "plan"},
                                                                       {"bypass", "bypassPermissions"},
                                                                       {"turbo", std::nullopt}})
    EXPECT_EQ(chat::canonical_chat_mode(typed), mode) << typed;
}

TEST(ChatModes, PermissionAnswers) {
  // The title is blank, so the prompt falls back to the kind, "edit". The ids come under two
  // spellings, optionId and option_id, and both are read. The third entry has no id and therefore
  // is not listed. The second has a name equal to its id, so the id is not repeated in brackets.
  const Json request = Json::parse(R"({"toolCall":{"title":"  ","kind":"edit"},"options":[
    {"optionId":"r","name":"Reject","kind":"reject_once"},{"option_id":"a","name":"a","kind":"allow_once"},{"name":"x"}]})");
  EXPECT_EQ(chat::permission_prompt_text("p1", request),
            "Permission required: edit [p1]\n1 Reject (r)\n2 a\nUse /allow [number|option-id] or /deny.");
  // With no argument the allowing option is taken although a rejecting one stands before it.
  EXPECT_EQ(chat::resolve_permission_option(request, std::nullopt), "a");
  EXPECT_EQ(chat::resolve_permission_option(request, "2"), "a");
  EXPECT_EQ(chat::resolve_permission_option(request, "0"), std::nullopt);
  // "x" is the name of the entry without an id, so there is nothing to answer with.
  EXPECT_EQ(chat::resolve_permission_option(request, "x"), std::nullopt);
  // With nothing that allows, the default is the first option, even though it rejects.
  const Json rejects =
      Json::parse(R"({"options":[{"optionId":"n","kind":"reject_once"},{"optionId":"m","kind":"reject_always"}]})");
  EXPECT_EQ(chat::resolve_permission_option(rejects, std::nullopt), "n");
  // An id wins over a position: "1" is the id of the second option and selects that, not the
  // first. "2" matches no id, so it is read as a position and leads to the same option.
  const Json numbered = Json::parse(R"({"options":[{"optionId":"a"},{"optionId":"1"}]})");
  EXPECT_EQ(chat::resolve_permission_option(numbered, "1"), "1");
  EXPECT_EQ(chat::resolve_permission_option(numbered, "2"), "1");
  // Without a toolCall the title is taken from the request itself; an array, which has no title
  // either, gets the general wording below.
  const Json bare = Json::parse(R"({"title":"Do it"})");
  EXPECT_EQ(chat::permission_prompt_text("q", bare),
            "Permission required: Do it [q]\nno selectable options\nUse /allow [number|option-id] or /deny.");
  EXPECT_EQ(chat::resolve_permission_option(bare, std::nullopt), std::nullopt);
  EXPECT_EQ(
      chat::permission_prompt_text("z", Json::parse("[]")),
      "Permission required: Permission requested [z]\nno selectable options\nUse /allow [number|option-id] or /deny.");
}

TEST(ChatTools, WorkEntriesAndActivity) {
  struct Case {
    // The update is a tool call as JSON, the entry is the transcript text it yields (none when it
    // should add nothing), and the activity is the short status text.
    std::string update;
    std::optional<std::string> entry;
    std::string activity;
  };
  // Exactly the longest output still shown. The last case appends one more character, and at 101
  // the output line is left out while the rest of the entry stays.
  const std::string hundred(100, 'y');
  // The first two cases are one call in progress and then finished: the verb changes from
  // "running" to "ran" and the output joins the entry. Updates with just a status yield no entry,
  // but still an activity. A search domain is appended in brackets unless the query already
  // contains it. Cancelled and denied are treated like failed.
  const std::vector<Case> cases = {
      {R"({"toolCallId":"t1","title":"Run tests","rawInput":{"command":"echo   hi"},"status":"pending"})",
       "Ran\necho hi", "running echo hi"},
      {R"({"toolCallId":"t1","title":"Run tests","rawInput":{"command":"echo hi"},"status":"completed","rawOutput":"ok"})",
       "Ran\necho hi\nOutput ok", "ran echo hi"},
      {R"({"toolCallId":"t1","status":"completed"})", std::nullopt, "working"},
      {R"({"status":"failed"})", std::nullopt, "tool failed"},
      {R"({"title":"Read file","locations":[{"path":"docs/a.md","line":12}]})", "Explored\nRead docs/a.md:12",
       "reading: docs/a.md:12"},
      {R"({"title":"Web search","rawInput":{"query":"terminal ui","domain":"docs"}})",
       "Explored\nSearch terminal ui (docs)", "search: terminal ui (docs)"},
      {R"({"title":"Web search","rawInput":{"query":"docs terminal ui","domain":"docs"}})",
       "Explored\nSearch docs terminal ui", "search: docs terminal ui"},
      {R"({"title":"Edit","kind":"edit","status":"cancelled","rawInput":{"path":"a.c"}})", "Failed\nEdit a.c",
       "edit failed: a.c"},
      {R"({"title":"Fetch","status":"denied"})", "Failed\nFetch", "Fetch failed"},
      {R"({"title":"Tools"})", "Explored\nList", "listing files"},
      {R"({"title":"Deploy","status":"done"})", "Used\nDeploy", "used Deploy"},
      {R"({"title":"run","kind":"execute","rawOutput":")" + hundred + R"("})", "Ran\ncommand\nOutput " + hundred,
       "running command"},
      {R"({"title":"run","kind":"execute","rawOutput":")" + hundred + R"(y"})", "Ran\ncommand", "running command"},
  };
  for (const auto& c : cases) {
    const Json u = Json::parse(c.update);
    const auto work = chat::tool_work_message(u);
    EXPECT_EQ(work ? std::optional(work->second) : std::nullopt, c.entry) << c.update;
    EXPECT_EQ(chat::tool_activity_text(u), c.activity) << c.update;
  }
  // The entry's first half is the tool call's id, by which a later update finds the entry it
  // replaces.
  EXPECT_EQ(chat::tool_work_message(Json::parse(cases[0].update))->first, "t1");
  std::string long_text(130, 'z');
  // Runs of white space shrink to one blank and the ends are trimmed. The cut falls at 120
  // characters: "a b " takes 4, so 116 of the z's remain, and the ellipsis comes on top.
  EXPECT_EQ(chat::one_line(" a \n\t b " + long_text), "a b " + long_text.substr(0, 116) + "…");
}

// Joins the spans of each line and drops their styles, so that layout can be compared as plain
// strings; colours are checked separately on the spans.
std::vector<std::string> texts(const std::vector<canvas::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string text;
    for (const auto& span : line) text += span.text;
    out.push_back(text);
  }
  return out;
}

TEST(ChatTranscript, VisibleLines) {
  const std::vector<ChatMessage> abc = {{"A", std::nullopt, ChatMessageKind::AgentText},
                                        {"B", std::nullopt, ChatMessageKind::AgentText},
                                        {"C", std::nullopt, ChatMessageKind::AgentText}};
  using V = std::vector<std::string>;
  // Three messages with blank lines between them make five lines. A height of 3 shows the last
  // three; scrolling 2 back shows the first three, and 9 is held at that same 2.
  EXPECT_EQ(texts(chat::visible_chat_message_lines(abc, 20, 3, 0, std::nullopt)), (V{"• B", "", "• C"}));
  EXPECT_EQ(texts(chat::visible_chat_message_lines(abc, 20, 3, 2, std::nullopt)), (V{"• A", "", "• B"}));
  EXPECT_EQ(texts(chat::visible_chat_message_lines(abc, 20, 3, 9, std::nullopt)), (V{"• A", "", "• B"}));
  EXPECT_TRUE(chat::visible_chat_message_lines(abc, 20, 0, 0, std::nullopt).empty());
  // Two of the ten columns go to the bullet, which leaves eight for text; continuation lines are
  // indented by the same two.
  EXPECT_EQ(texts(chat::visible_chat_message_lines({{"abcdefghij", std::nullopt, ChatMessageKind::AgentText}}, 10, 5, 0,
                                                   std::nullopt)),
            (V{"• abcdefgh", "  ij"}));
  // The trailing newline keeps its own empty line, indented like any continuation. The activity
  // line comes last, set off by a blank line.
  EXPECT_EQ(texts(chat::visible_chat_message_lines({{"x\n", std::nullopt, ChatMessageKind::Notice}}, 10, 5, 0,
                                                   canvas::Line{{"spin", {}}})),
            (V{"· x", "  ", "", "spin"}));
  // Wide characters: a piece is at most 8 columns; one that alone is wider still fits.
  EXPECT_EQ(texts(chat::visible_chat_message_lines({{"日本語日本語", std::nullopt, ChatMessageKind::AgentText}}, 10, 5,
                                                   0, std::nullopt)),
            (V{"• 日本語日", "  本語"}));
  EXPECT_EQ(chat::wrap_pieces("日x", 1), (std::vector<std::string_view>{"日", "x"}));

  // A user message is filled up to the full width, so the band reaches the right edge instead of
  // ending with the text.
  const auto user =
      chat::visible_chat_message_lines({{"hi", std::nullopt, ChatMessageKind::User}}, 20, 1, 0, std::nullopt);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(canvas::line_width(user[0]), 20u);
  for (const auto& span : user[0]) EXPECT_EQ(span.style.bg, canvas::Color::Band);

  // The first line of a work entry becomes the heading and the others hang below it. Span 0 of
  // such a line is the branch sign, so the styles checked below are those of span 1.
  const auto work =
      chat::visible_chat_message_lines({{"Explored\nRead docs/guide.md", std::nullopt, ChatMessageKind::Work},
                                        {"Ran\necho hi\nOutput ok", "t", ChatMessageKind::Work}},
                                       40, 10, 0, std::nullopt);
  EXPECT_EQ(texts(work), (V{"• Explored", "  └ Read docs/guide.md", "", "• Ran", "  └ echo hi", "  └ Output ok"}));
  EXPECT_EQ(work[1][1].style, canvas::kAccentBold);  // the verb
  EXPECT_TRUE(work[4][1].style.dim);                 // a command is dimmed whole
  EXPECT_EQ(work[5][1].style, canvas::kAccentBold);
}

// Scrolled back past the top, the frame tells how far back still moves the
// window, so that the next PageDown is seen at once.
TEST(ChatTranscript, TheScrollStopsAtTheTop) {
  TuiApp app;
  app.chat_started = true;
  for (int i = 0; i < 40; ++i)
    app.messages.push_back({"line " + std::to_string(i), std::nullopt, ChatMessageKind::AgentText});
  canvas::Canvas frame(100, 30);
  app.chat_scroll = 5;
  // Five lines back is within range, so the frame has no correction to report.
  EXPECT_FALSE(render::render(frame, app).scroll_top);
  app.chat_scroll = 1000;
  // 40 entries and 39 blank lines in a 19-row window (30 rows less header,
  // rule, footer, the input box and the row above it).
  const auto top = render::render(frame, app).scroll_top;
  ASSERT_TRUE(top);
  // 40 + 39 = 79 lines less the 19 visible ones gives 60, the furthest offset that still moves the
  // window.
  EXPECT_EQ(*top, 79u - 19u);
  app.chat_scroll = *top;
  canvas::Canvas same(100, 30);
  render::render(same, app);
  EXPECT_NE(same.row_text(5).find("line 0"), std::string::npos) << same.row_text(5);
}

// Runs the app without a socket: the app holds the sending end of the channel and the fixture the
// receiving end. Typed lines go in through enter(), service frames through event(), and what the
// app would send is read with sent(). As sent() empties the queue, a check that skips it leaves
// its messages for the next one.
class ChatApp : public ::testing::Test {
 protected:
  ChatApp() {
    auto [tx, rx] = common::sync::channel<chat_socket::ChatClientMessage>();
    app.chat_sender = tx;
    queue.emplace(std::move(rx));
  }
  // The JSON of every message queued for the socket since the last call.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (auto& m : queue->take_ready(1000))
      out.push_back(Json::parse(hm_client::events::chat::encode_chat_client_message(m).value()));
    return out;
  }
  // The time is passed in rather than read from the clock, so the duplicate guard can be tried
  // without sleeping.
  void enter(const std::string& line, Clock::time_point at) {
    app.chat_input = line;
    app.submit_chat_input(at);
  }
  // The frame goes through the real decoder first, so the JSON must have the shape the service
  // sends.
  void event(const std::string& frame) {
    app.apply_chat_socket_event(sev::Event{hm_client::events::chat::decode_chat_event(Json::parse(frame)).value()});
  }
  std::string last() const { return app.messages.empty() ? "" : app.messages.back().text; }

  TuiApp app;
  std::optional<common::sync::Receiver<chat_socket::ChatClientMessage>> queue;
  Clock::time_point t0 = Clock::now();
};

TEST_F(ChatApp, MessagesCommandsAndTheDuplicateGuard) {
  app.selected_agent = "codex";
  // The flag asks for a new session with the next message; sending that message clears it, as
  // checked below.
  app.start_new_session = true;
  enter("hello", t0);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["text"], "hello");
  EXPECT_EQ(out[0]["sessionAction"], "new");
  // No profile chosen anywhere: the footer says "direct", and so does the
  // message, or the service would keep the route's agent instead of codex.
  EXPECT_EQ(out[0]["agent"], "codex");
  EXPECT_EQ(out[0]["profileId"], "direct");
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(out[0]["messageId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(app.messages.back().kind, ChatMessageKind::User);
  EXPECT_FALSE(app.start_new_session);
  // The same text after 500 ms is dropped. At 900 ms it passes, although just 400 ms after the
  // dropped one, so the guard counts from the last message sent and a dropped repeat does not
  // extend it.
  enter("hello", t0 + std::chrono::milliseconds(500));
  EXPECT_TRUE(sent().empty());
  enter("hello", t0 + std::chrono::milliseconds(900));
  EXPECT_EQ(sent().size(), 1u);
  // Blank input queues nothing, yet the input line is cleared.
  enter("   ", t0 + std::chrono::seconds(2));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app.chat_input, "");

  // Commands are matched with their case, so this one goes to the service as text. It starts with
  // a slash and stays out of the history, where the "hello" sent twice stands once.
  enter("/HELP", t0 + std::chrono::seconds(3));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["text"], "/HELP");
  EXPECT_EQ(app.input_history, (std::vector<std::string>{"hello"}));
  enter("/help", t0 + std::chrono::seconds(4));
  const std::string help = last();
  // Pins the help text by its line breaks and its size in bytes; a change to the wording has to
  // change these numbers too.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 15);
  EXPECT_EQ(help.size(), 599u);

  struct Case {
    std::string line;
    std::string notice;
  };
  // Each line is answered on the spot with a notice, and the check after the loop shows that none
  // reached the queue. The blanks after "/resume" do not count as a session id.
  for (const Case& c :
       std::vector<Case>{{"/resume    ", "Usage: /resume <session-id>"},
                         {"/mode turbo", "Unknown mode. Valid: default, plan, accept, bypass, dontask."},
                         {"/mode", "Usage: /mode default|plan|accept|bypass|dontask"},
                         {"/deny", "No pending permission request."},
                         {"/allow", "No pending permission request."}}) {
    enter(c.line, t0 + std::chrono::seconds(5));
    EXPECT_EQ(last(), c.notice) << c.line;
    // Moves the base itself, so after five rounds it stands five seconds later and the offsets
    // below count from there.
    t0 += std::chrono::seconds(1);
  }
  EXPECT_TRUE(sent().empty());
  // No session mode has arrived from the service, so the built-in names decide and the canonical
  // id is sent.
  enter("/mode Accept_Edits", t0 + std::chrono::seconds(10));
  EXPECT_EQ(sent(), (std::vector<Json>{Json::parse(R"({"type":"set_mode","modeId":"acceptEdits"})")}));
  enter("/stop", t0 + std::chrono::seconds(11));
  EXPECT_EQ(sent(), (std::vector<Json>{Json::parse(R"({"type":"cancel"})")}));
  enter("/resume s-7", t0 + std::chrono::seconds(12));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["type"], "resume_session");
  EXPECT_EQ(out[0]["agent"], "codex");
  EXPECT_EQ(out[0]["profileId"], "direct");
}

TEST_F(ChatApp, ModesAndPermissionsThroughTheState) {
  // From here on "/mode" resolves against these options, which is what gives the number 2 a
  // meaning.
  event(R"({"kind":"session_mode","session_mode":)" + kModes.dump() + "}");
  enter("/mode 2", t0);
  EXPECT_EQ(sent(), (std::vector<Json>{Json::parse(R"({"type":"set_mode","modeId":"plan"})")}));
  // An argument that fits no option shows the list again instead of the usage line.
  enter("/mode 3", t0 + std::chrono::seconds(1));
  EXPECT_EQ(last(), *chat::session_mode_options_text(kModes));
  // The value "a" exists, but a config_option is set through its config id and this state carries
  // none, so the choice ends in a notice and nothing is queued.
  event(
      R"({"kind":"session_mode","session_mode":{"source":"config_option","currentValue":"a","options":[{"value":"a","name":"A"}]}})");
  enter("/mode a", t0 + std::chrono::seconds(2));
  EXPECT_EQ(last(), "Session mode config is missing a config id.");
  EXPECT_TRUE(sent().empty());

  event(R"({"kind":"turn_status","active":true})");
  event(R"({"kind":"permission_request","request_id":"p1","request":{"toolCall":{"title":"Run tests"},
    "options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}]}})");
  EXPECT_EQ(last(),
            "Permission required: Run tests [p1]\n1 Allow (allow)\n2 Reject (reject)\nUse /allow [number|option-id] or "
            "/deny.");
  // The position 1 is translated to the option's id before sending. Answering also clears the
  // request, so the "/deny" that follows finds nothing pending.
  enter("/allow 1", t0 + std::chrono::seconds(3));
  EXPECT_EQ(sent(),
            (std::vector<Json>{Json::parse(R"({"type":"permission_response","requestId":"p1","optionId":"allow"})")}));
  EXPECT_EQ(app.hint, "permission selected: allow");
  enter("/deny", t0 + std::chrono::seconds(4));
  EXPECT_EQ(last(), "No pending permission request.");
  // The answer did not end the turn begun above, and a running turn blocks a new session.
  enter("/new", t0 + std::chrono::seconds(5));
  EXPECT_EQ(last(), "Stop or wait for the current turn before starting a new session.");
}

TEST_F(ChatApp, StreamingAndToolsFillTheTranscript) {
  // Wraps a bare update in the notification frame it arrives in.
  auto update = [this](const std::string& u) {
    event(R"({"kind":"acp_notification","payload":{"update":)" + u + "}}");
  };
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"Hel"}})");
  // A chunk joins the last message if that is agent text. The plan notice comes between, so "lo"
  // opens a third message instead of completing "Hel", and the "!" after it joins "lo".
  update(R"({"sessionUpdate":"plan"})");
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"lo"}})");
  ASSERT_EQ(app.messages.size(), 3u);
  EXPECT_EQ(app.messages[1].text, "Plan updated.");
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"!"}})");
  EXPECT_EQ(app.messages[2].text, "lo!");
  // A scroll offset is set so that the tool call can be seen to bring the view back to the newest
  // line.
  app.chat_scroll = 5;
  update(
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run tests","rawInput":{"command":"echo   hi"},"status":"pending"})");
  EXPECT_EQ(app.chat_scroll, 0u);
  EXPECT_EQ(app.activity_text, "running echo hi");
  // The same toolCallId rewrites the entry in place, so the count stays at four. The bare update
  // after it has nothing to show: it leaves the entry alone and changes the activity to "working".
  update(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","title":"Run tests","rawInput":{"command":"echo hi"},"status":"completed","rawOutput":"ok"})");
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})");
  ASSERT_EQ(app.messages.size(), 4u);
  EXPECT_EQ(app.messages[3].text, "Ran\necho hi\nOutput ok");
  EXPECT_EQ(app.activity_text, "working");
  // A thought appears in the activity line, its line break turned into a blank, and adds no
  // message.
  update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"a\nplan"}})");
  EXPECT_EQ(app.activity_text, "Thought: a plan");
  // The second, identical user chunk adds neither a message nor a history entry, so the count
  // rises by one, to five.
  update(R"({"sessionUpdate":"user_message_chunk","content":{"text":"again"}})");
  update(R"({"sessionUpdate":"user_message_chunk","content":{"text":"again"}})");
  EXPECT_EQ(app.messages.size(), 5u);
  EXPECT_EQ(app.input_history, (std::vector<std::string>{"again"}));
  event(R"({"kind":"system_text","text":""})");
  EXPECT_EQ(app.messages.size(), 5u);
  event(R"({"kind":"system_text","text":"x"})");
  EXPECT_EQ(app.messages.back().kind, ChatMessageKind::AgentText);
  // Said in the middle of a turn (a provider that fell over), it stays apart from the agent's answer.
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"answer"}})");
  ASSERT_GE(app.messages.size(), 2u);
  EXPECT_EQ(app.messages[app.messages.size() - 2].text, "x");
  EXPECT_EQ(app.messages.back().text, "answer");
  // A replay takes the transcript's place; one that brings no conversation
  // leaves it.
  const std::size_t before = app.messages.size();
  event(R"({"kind":"replay_start","session_id":"s"})");
  EXPECT_TRUE(app.messages.empty());
  event(R"({"kind":"replay_done","session_id":"s"})");
  EXPECT_EQ(app.messages.size(), before);
  event(R"({"kind":"replay_start","session_id":"s"})");
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"replayed"}})");
  event(R"({"kind":"replay_done","session_id":"s"})");
  ASSERT_EQ(app.messages.size(), 1u);
  EXPECT_EQ(app.messages[0].text, "replayed");
}

TEST_F(ChatApp, ConnectionTroubleReconnectAndResume) {
  event(R"({"kind":"turn_status","active":true})");
  // Gives the lost connection a running turn and an open request to clear; both are checked after
  // the disconnect.
  event(R"({"kind":"permission_request","request_id":"p","request":{}})");
  ASSERT_TRUE(app.turn_started_at);
  // A frame that did not read: one notice, the turn goes on.
  app.apply_chat_socket_event(sev::SocketError{"failed to decode chat event: unknown variant `x`", false});
  EXPECT_TRUE(app.turn_started_at);
  EXPECT_TRUE(app.chat.turn_active);
  app.apply_chat_socket_event(sev::Disconnected{});
  // A repeated close adds no second notice, whereas the two identical connect errors below are
  // both shown.
  app.apply_chat_socket_event(sev::Disconnected{});
  EXPECT_EQ(std::count_if(app.messages.begin(), app.messages.end(),
                          [](const ChatMessage& m) { return m.text == "Chat websocket closed."; }),
            1);
  EXPECT_FALSE(app.turn_started_at);
  EXPECT_FALSE(app.chat.turn_active);
  EXPECT_FALSE(app.chat.pending_permission);
  app.apply_chat_socket_event(sev::SocketError{"failed to connect chat websocket: refused"});
  app.apply_chat_socket_event(sev::SocketError{"failed to connect chat websocket: refused"});
  EXPECT_EQ(std::count_if(app.messages.begin(), app.messages.end(),
                          [](const ChatMessage& m) { return m.text.starts_with("Chat websocket error: "); }),
            2);

  // The word becomes a command once the service has been reported unreachable; until then it is
  // sent like other text.
  enter("reconnect", t0);
  EXPECT_EQ(sent().size(), 1u) << "reachable: the word is a message";
  app.selected_session = "s-42";
  app.apply_chat_socket_event(sev::Unreachable{});
  EXPECT_EQ(app.status_message, kUnreachable);
  EXPECT_EQ(last(), kUnreachable);
  // Subscribed before the command is entered, so that the changed value can be observed. The word
  // is accepted with outer blanks and in mixed case.
  auto woken = app.reconnect_signal.subscribe();
  enter(" ReConnect ", t0 + std::chrono::seconds(1));
  EXPECT_EQ(last(), "Reconnecting to the daemon...");
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(woken.get(), 0u);
  // Once connected, the app asks by itself for the selected session. No agent was chosen here, so
  // the message has no agent field, while the profile is still named as "direct".
  app.apply_chat_socket_event(sev::Connected{});
  EXPECT_EQ(sent(),
            (std::vector<Json>{Json::parse(R"({"type":"resume_session","profileId":"direct","sessionId":"s-42"})")}));
  EXPECT_EQ(app.hint, "resuming session s-42");
}

}  // namespace
}  // namespace hm_tui::app
