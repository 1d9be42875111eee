/*
 * Checks two stream rewriters that edit a list of universal events in place. The Kimi adapter
 * holds a text block until it ends and turns a tagged section into tool calls; the MiniMax
 * splitter cuts think tags out of the text as it arrives. Both keep state between batches, such as
 * held text and the next output index, so tests about that state feed several batches to one
 * instance. Results are compared as the lines that describe makes of the events. The parser of
 * tagged calls is also tested alone, on whole texts.
 */
#include "hm_ai_api_bridge/providers/kimi.hpp"
#include "hm_ai_api_bridge/providers/minimax/think_tags.hpp"

#include "../translator/describe.hpp"

#include <gtest/gtest.h>

namespace {

namespace kimi = hm_ai_api_bridge::providers::kimi;
namespace think = hm_ai_api_bridge::providers::minimax::think_tags;
namespace um = hm_ai_api_bridge::universal::model;
namespace hs = hm_ai_api_bridge::stream;
namespace ev = hs::event;
using hm_test_bridge::describe;
using Events = std::vector<hs::UniversalEvent>;
using Strings = std::vector<std::string>;

const std::string kBegin = "<|tool_calls_section_begin|>";
const std::string kEnd = "<|tool_calls_section_end|>";
std::string call(std::string_view id, std::string_view arguments) {
  return "<|tool_call_begin|>" + std::string(id) + "<|tool_call_argument_begin|>" + std::string(arguments) +
         "<|tool_call_end|>";
}

// "plain" for text that stays text, else "id=name:arguments" per call.
std::string parsed(std::string_view text) {
  // A list without calls would come out as an empty string, so the "plain" cases also demand that
  // the parser returns no list at all for an empty section.
  auto calls = kimi::parse_tagged_tool_calls(text);
  if (!calls) return "plain";
  std::string out;
  for (const auto& c : *calls) out += (out.empty() ? "" : " ") + c.id + "=" + c.name + ":" + c.arguments.text;
  return out;
}

TEST(KimiTaggedCalls, OnlyAWholeWellFormedSectionBecomesCalls) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The id is trimmed and the name is the id without a final colon and digits: "functions.read:0"
  // gives "functions.read", while "tool:x1" and "tool:" stay whole. Arguments must be exactly one
  // JSON object and are written back without spaces. Whitespace may stand around the section and
  // between calls, but any other text there, or one bad call, leaves the whole input as text.
  const Case cases[] = {
      {" " + kBegin + call("functions.read:0", R"({"path": "a"})") + kEnd + "\n",
       R"(functions.read:0=functions.read:{"path":"a"})"},
      {kBegin + call("a:0", "{}") + " \n " + call(" b:1 ", R"({"x":[1]})") + "\t" + kEnd,
       R"(a:0=a:{} b:1=b:{"x":[1]})"},
      {kBegin + call("lookup", "{}") + kEnd, "lookup=lookup:{}"},
      {kBegin + call("tool:x1", "{}") + kEnd, "tool:x1=tool:x1:{}"},
      {kBegin + call("tool:", "{}") + kEnd, "tool:=tool:{}"},
      {kBegin + call("functions.get_weather:0", "{}") + kEnd, "functions.get_weather:0=functions.get_weather:{}"},
      // An id of a colon and digits names nothing.
      {kBegin + call(":12", "{}") + kEnd, "plain"},
      {kBegin + call("  ", "{}") + kEnd, "plain"},
      {kBegin + call("f", "[1]") + kEnd, "plain"},
      {kBegin + call("f", "null") + kEnd, "plain"},
      {kBegin + call("f", R"({"a":)") + kEnd, "plain"},
      {kBegin + call("f", "{} {}") + kEnd, "plain"},
      {kBegin + "  \n " + kEnd, "plain"},
      {"Sure. " + kBegin + call("f", "{}") + kEnd, "plain"},
      {kBegin + call("f", "{}") + "and " + call("g", "{}") + kEnd, "plain"},
      {kBegin + call("f", "{}") + kEnd + " more", "plain"},
      // A call left open when the section ends.
      {kBegin + "<|tool_call_begin|>f<|tool_call_argument_begin|>{}" + kEnd, "plain"},
      {kBegin + "<|tool_call_begin|>f" + kEnd, "plain"},
      {kBegin + kEnd, "plain"},
      {"", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

// One text block whose single delta carries the whole text. The index is the upstream one; the
// rewriters give out their own. The MiniMax tests use this helper too.
Events kimi_events(std::string_view text, uint64_t index) {
  Events e;
  e.emplace_back(ev::ContentStart{index, um::block::Text{}});
  e.emplace_back(ev::TextDelta{index, std::string(text)});
  e.emplace_back(ev::ContentStop{index, std::nullopt});
  return e;
}

// The adapter is taken by reference so that held text and flags last from one call to the next.
// The events are a copy that the transform may rewrite.
Strings run(kimi::KimiBridgeAdapter& k, Events events) {
  k.transform_upstream_events(events);
  return describe(events);
}

TEST(KimiStream, CallsReplaceTheBlockAndTheFinishReportsThem) {
  kimi::KimiBridgeAdapter k;
  // Upstream index 2 comes out as 0, because no block was given out before it.
  auto events = kimi_events(" " + kBegin + call("functions.read:0", R"({"path":"a"})") + kEnd + "\n", 2);
  // The finish comes without a reason, so the tool_call expected below can only come from the
  // repaired call.
  events.emplace_back(ev::MessageStop{std::nullopt, {}, std::nullopt});
  const std::string block =
      R"({"type":"tool_call","id":"functions.read:0","name":"functions.read","arguments":{"path":"a"}})";
  EXPECT_EQ(run(k, std::move(events)),
            (Strings{"ContentStart(0," + block + ")", R"(ToolCallDelta(functions.read,functions.read:0,{"path":"a"}))",
                     "ContentStop(0," + block + ")", "MessageStop(tool_call,-)"}));
  // The flag lives until that finish only.
  EXPECT_EQ(run(k, {ev::MessageStop{um::FinishReason::Stop, {}, std::nullopt}}), Strings{"MessageStop(stop,-)"});
}

// A client runs the tools it declared, by the names it gave them.
TEST(KimiStream, ARepairedCallTakesTheNameTheClientDeclared) {
  struct Case {
    std::vector<std::string> declared;
    std::string id;
    std::string name;
  };
  // The name taken from the id wins if it was declared. Otherwise it loses a leading "functions."
  // if what remains was declared, and if neither was, it stays as it is. So functions.Read becomes
  // Read when only Read is declared, but keeps its name when both are. Case counts, and later
  // dots, as in mcp__files__read.all, are left alone.
  const Case cases[] = {
      {{"Read", "Write"}, "functions.Read:0", "Read"},
      {{"read"}, "functions.Read:0", "functions.Read"},
      {{"Read", "functions.Read"}, "functions.Read:0", "functions.Read"},
      {{"Write"}, "functions.Read:0", "functions.Read"},
      {{}, "functions.Read:0", "functions.Read"},
      {{"Read"}, "Read:1", "Read"},
      {{"functions."}, "functions.:0", "functions."},
      {{"mcp__files__read.all"}, "functions.mcp__files__read.all:2", "mcp__files__read.all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    kimi::KimiBridgeAdapter k;
    // Names must be declared before the events go in, since the call is given its name while they
    // are transformed.
    k.declare_tools(c.declared);
    const auto described = run(k, kimi_events(kBegin + call(c.id, "{}") + kEnd, 0));
    // A start, one delta and a stop. The assertion ends the test here if the count is wrong, which
    // keeps the access to the second entry in range.
    ASSERT_EQ(described.size(), 3u);
    // The id goes out as it came, prefix and number included, even where the name was shortened.
    EXPECT_EQ(described[1], "ToolCallDelta(" + c.name + "," + c.id + ",{})");
  }
}

TEST(KimiStream, AUsageUpdateClearsTheFlag) {
  kimi::KimiBridgeAdapter k;
  // This batch has no finish, so the flag set by the call is still up when the next one begins.
  EXPECT_EQ(run(k, kimi_events(kBegin + call("f", "{}") + kEnd, 0)).size(), 3u);
  // The ResponseStop comes first and lowers the flag; without that the finish would be reported as
  // tool_call, not as stop.
  EXPECT_EQ(run(k, {ev::ResponseStop{{}, std::nullopt}, ev::MessageStop{um::FinishReason::Stop, {}, std::nullopt}}),
            (Strings{"ResponseStop(-)", "MessageStop(stop,-)"}));
}

TEST(KimiStream, TextIsGivenWholeAtItsEnd) {
  kimi::KimiBridgeAdapter k;
  // Held until the stop; the start's own text is not kept.
  EXPECT_EQ(run(k, {ev::ContentStart{0, um::block::Text{"ignored"}}, ev::TextDelta{0, "Hel"}}), Strings{});
  // The pieces "Hel" and "lo" came in separate batches and leave as one. The start and the stop
  // carry the whole text as well as the delta.
  EXPECT_EQ(run(k, {ev::TextDelta{0, "lo"}, ev::ContentStop{0, std::nullopt}}),
            (Strings{R"(ContentStart(0,{"type":"text","text":"Hello"}))", "TextDelta(0,Hello)",
                     R"(ContentStop(0,{"type":"text","text":"Hello"}))"}));
  // Deltas all empty, the text only in the stop's block.
  const std::string section = kBegin + call("f", "{}") + kEnd;
  // With no text from deltas, the stop's block is the source, and a tagged section in it is still
  // turned into a call.
  Events from_stop{ev::ContentStart{1, um::block::Text{}}, ev::ContentStop{1, um::block::Text{section}}};
  EXPECT_EQ(run(k, std::move(from_stop)).at(1), "ToolCallDelta(f,f,{})");
  // An empty block gives a start and a stop only.
  EXPECT_EQ(run(k, {ev::ContentStart{2, um::block::Text{}}, ev::ContentStop{2, std::nullopt}}),
            (Strings{R"(ContentStart(2,{"type":"text","text":""}))", R"(ContentStop(2,{"type":"text","text":""}))"}));
}

TEST(KimiStream, HeldBlocksFlushInIndexOrderBeforeTheFinish) {
  kimi::KimiBridgeAdapter k;
  // Output numbers are given when a block leaves, not when it arrives. The reasoning block 3 is
  // not held and takes 0; the finish then releases block 1 as 1 and block 5 as 2. The reasoning
  // block has no stop in the result because none was sent.
  Events events{ev::ContentStart{5, um::block::Text{}},
                ev::TextDelta{5, "b"},
                ev::ContentStart{1, um::block::Text{}},
                ev::TextDelta{1, "a"},
                ev::ContentStart{3, um::block::Reasoning{}},
                ev::ReasoningDelta{3, "r"},
                ev::MessageStop{um::FinishReason::Stop, {}, std::nullopt}};
  EXPECT_EQ(run(k, std::move(events)),
            (Strings{R"(ContentStart(0,{"type":"reasoning"}))", "ReasoningDelta(0,r)",
                     R"(ContentStart(1,{"type":"text","text":"a"}))", "TextDelta(1,a)",
                     R"(ContentStop(1,{"type":"text","text":"a"}))", R"(ContentStart(2,{"type":"text","text":"b"}))",
                     "TextDelta(2,b)", R"(ContentStop(2,{"type":"text","text":"b"}))", "MessageStop(stop,-)"}));
}

Strings split(think::MiniMaxThinkTagSplitter& s, Events events) {
  s.transform(events);
  return describe(events);
}

TEST(MiniMaxThinkTags, ReasoningAndTextBecomeBlocksOfTheirOwn) {
  think::MiniMaxThinkTagSplitter s;
  // One upstream block becomes two, with the tags themselves dropped. Unlike the Kimi adapter's,
  // the text start here is empty and the text comes in the delta alone.
  EXPECT_EQ(split(s, kimi_events("<think>plan</think>Answer", 0)),
            (Strings{R"(ContentStart(0,{"type":"reasoning"}))", "ReasoningDelta(0,plan)", "ContentStop(0)",
                     R"(ContentStart(1,{"type":"text","text":""}))", "TextDelta(1,Answer)", "ContentStop(1)"}));
}

TEST(MiniMaxThinkTags, TagFragmentsAreHeldOnlyWhileTheyCanGrow) {
  struct Case {
    std::vector<std::string> pieces;
    Strings want;  // the events of each piece, then of the block's stop
  };
  // In the first case "Hi " leaves at once and "<thi" is held, since it may become "<think>". The
  // next piece completes the tag, which closes block 0 and opens reasoning block 1 with "plan". A
  // fragment still held at the stop, like the "<" of "a<", is given out as ordinary content just
  // before the block closes.
  const Case cases[] = {
      {{"Hi <thi", "nk>plan"},
       {R"(ContentStart(0,{"type":"text","text":""}) TextDelta(0,Hi ))",
        R"(ContentStop(0) ContentStart(1,{"type":"reasoning"}) ReasoningDelta(1,plan))", "ContentStop(1)"}},
      {{"a<"}, {R"(ContentStart(0,{"type":"text","text":""}) TextDelta(0,a))", "TextDelta(0,<) ContentStop(0)"}},
      // "</" begins no "<think>" outside a section; inside one it may begin "</think>".
      {{"a</"}, {R"(ContentStart(0,{"type":"text","text":""}) TextDelta(0,a</))", "ContentStop(0)"}},
      {{"<think>a</"},
       {R"(ContentStart(0,{"type":"reasoning"}) ReasoningDelta(0,a))", "ReasoningDelta(0,</) ContentStop(0)"}},
      // Tags only as written: another case or a stray closing tag is text.
      {{"<THINK></think>x"},
       {R"(ContentStart(0,{"type":"text","text":""}) TextDelta(0,<THINK></think>x))", "ContentStop(0)"}},
      {{"<think>only"}, {R"(ContentStart(0,{"type":"reasoning"}) ReasoningDelta(0,only))", "ContentStop(0)"}},
  };
  for (const auto& c : cases) {
    // A new splitter for each case, so that its output indexes begin at 0 again.
    think::MiniMaxThinkTagSplitter s;
    Strings got;
    auto line = [](const Strings& events) {
      std::string out;
      for (const auto& e : events) out += (out.empty() ? "" : " ") + e;
      return out;
    };
    // The start alone gives nothing: whether the first block is text or reasoning is known only
    // once content arrives.
    EXPECT_EQ(split(s, {ev::ContentStart{0, um::block::Text{}}}), Strings{});
    // Each piece is a batch of its own, so the expected lines also pin down when an event leaves,
    // not just the order.
    for (const auto& p : c.pieces) got.push_back(line(split(s, {ev::TextDelta{0, p}})));
    got.push_back(line(split(s, {ev::ContentStop{0, std::nullopt}})));
    EXPECT_EQ(got, c.want) << c.pieces.front();
  }
}

TEST(MiniMaxThinkTags, OtherBlocksAreRenumberedAfterTheSplitOnes) {
  think::MiniMaxThinkTagSplitter s;
  auto events = kimi_events("<think>r</think>t", 0);
  // Upstream calls this block 1, but the split has already used output indexes 0 and 1, so it must
  // become 2.
  events.emplace_back(ev::ContentStart{1, um::block::ToolCall{"c", "f", {}, {}}});
  // The delta has the name before the id, the block above the id before the name. It carries no
  // index and so passes unchanged.
  events.emplace_back(ev::ToolCallDelta{"f", "c", "{}"});
  events.emplace_back(ev::ContentStop{1, std::nullopt});
  auto got = split(s, std::move(events));
  // Six events come from the split text, three for each of its blocks, so the tool call's events
  // begin at position 6.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[6], R"(ContentStart(2,{"type":"tool_call","id":"c","name":"f","arguments":null}))");
  EXPECT_EQ(got[7], "ToolCallDelta(f,c,{})");
  EXPECT_EQ(got[8], "ContentStop(2)");
}

TEST(MiniMaxThinkTags, TextOnlyInTheStopAndStopsWithoutAStart) {
  think::MiniMaxThinkTagSplitter s;
  EXPECT_EQ(
      split(s, {ev::ContentStart{0, um::block::Text{}}, ev::ContentStop{0, um::block::Text{"<think>r</think>t"}}}),
      (Strings{R"(ContentStart(0,{"type":"reasoning"}))", "ReasoningDelta(0,r)", "ContentStop(0)",
               R"(ContentStart(1,{"type":"text","text":""}))", "TextDelta(1,t)", "ContentStop(1)"}));
  // Block 7 was never started, so its stop is dropped together with its text. It uses up no output
  // index either: the next block gets 2, right after the 0 and 1 above.
  EXPECT_EQ(split(s, {ev::ContentStop{7, um::block::Text{"late"}}}), Strings{});
  // An unterminated section is closed at the finish.
  EXPECT_EQ(split(s, {ev::ContentStart{3, um::block::Text{}}, ev::TextDelta{3, "<think>x"},
                      ev::MessageStop{um::FinishReason::Stop, {}, std::nullopt}}),
            (Strings{R"(ContentStart(2,{"type":"reasoning"}))", "ReasoningDelta(2,x)", "ContentStop(2)",
                     "MessageStop(stop,-)"}));
}

}  // namespace
