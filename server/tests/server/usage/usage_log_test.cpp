// The usage log as its file holds it and as the totals read it back.

#include "common/storage/jsonl.hpp"
#include "server/usage/log.hpp"
#include "server/usage/totals.hpp"
#include "server/web_server/api_bridge/usage_tap.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <limits>

namespace {

using common::Json;
using server::usage::ReadEntries;
using server::usage::Tokens;
using server::usage::UsageEntry;
using server::web_server::api_bridge::BridgeProtocol;
using server::web_server::api_bridge::usage_in_answer;

// 2026-12-28T10:00:00Z
constexpr std::uint64_t kMorning = 1798452000000;
// In milliseconds, like at_ms, so it can be added to and taken from kMorning directly.
constexpr std::uint64_t kHour = 3600 * 1000;

// Fills the fields that the tests vary and gives every entry the model "m". Provider, workspace
// and the cached and reasoning counts stay as a new entry has them, for a test to set where it
// needs them.
UsageEntry entry(std::uint64_t at, std::string profile, std::string agent, std::uint64_t in, std::uint64_t out) {
  UsageEntry e;
  e.at_ms = at;
  e.profile = std::move(profile);
  e.agent = std::move(agent);
  e.model = "m";
  e.tokens.input = in;
  e.tokens.output = out;
  return e;
}

// Gives each test a usage folder under a temporary home, and a way to put entries there through
// the real log, so that files can be checked as written or planted by hand.
class UsageLogFile : public hm_test::TempHomeTest {
 protected:
  std::filesystem::path dir() const { return home() / "usage"; }

  // Records the entries, then waits for flushed() in a coroutine and runs the context until no
  // work is left. When this returns, the files can be read, and the log made here is finished
  // with.
  void write_through_the_log(std::vector<UsageEntry> entries) {
    boost::asio::io_context io;
    auto log = server::usage::UsageLog::create(io.get_executor(), dir());
    for (auto& e : entries) log->record(std::move(e));
    // A coroutine's exception goes to the completion handler and would be lost there; it is kept
    // and thrown again after the run, so a failed flush fails the test.
    std::exception_ptr failed;
    boost::asio::co_spawn(
        io, [log]() -> boost::asio::awaitable<void> { co_await log->flushed(); },
        [&failed](std::exception_ptr e) { failed = e; });
    io.run();
    if (failed) std::rethrow_exception(failed);
  }
};

TEST_F(UsageLogFile, EntriesGoToTheirMonthsFileOwnerOnlyAndReadBack) {
  const std::uint64_t january = kMorning + 5 * 24 * kHour;  // 2027-01-02
  write_through_the_log({entry(kMorning, "p1", "claude", 10, 2), entry(january, "p2", "gemini", 7, 1)});
  // The file follows the entry's own time and not the clock: two entries recorded in one go end up
  // in two months.
  EXPECT_EQ(hm_test::entries(dir()), (std::set<std::string>{"usage-2026-12.jsonl", "usage-2027-01.jsonl"}));
  EXPECT_EQ(hm_test::mode_of(dir() / "usage-2026-12.jsonl") & 0777, 0600u);
  EXPECT_EQ(hm_test::mode_of(dir()) & 0777, 0700u);
  // The range starts in December and ends in January, so the read has to join both files, with the
  // older entry first.
  const auto read = server::usage::read_entries(dir(), kMorning - kHour, january + kHour);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0], entry(kMorning, "p1", "claude", 10, 2));
  EXPECT_EQ(read.entries[1].profile, "p2");
  // A range reads only its own calls.
  EXPECT_EQ(server::usage::read_entries(dir(), january, january + kHour).entries.size(), 1u);
}

TEST_F(UsageLogFile, DamagedTornAndOtherReleasesLinesAreSkippedAndKept) {
  // Agent, model and the flags are missing here, and the line still counts as an entry.
  const std::string good = R"({"at_ms":1798452000000,"profile":"p1","input_tokens":3,"output_tokens":4})";
  // The fields this reader does not know, one of them an object, are passed over without losing
  // the rest of the line.
  const std::string newer =
      R"({"at_ms":1798452000001,"profile":"p2","input_tokens":5,"output_tokens":6,"energy_wh":0.2,"tier":{"a":1}})";
  // Five lines in all: two entries, and three to skip, namely one that is not JSON, one without a
  // time, and the last, cut off in the middle of a key with no line feed after it.
  const std::string file = good + "\n{not json\n" + R"({"profile":"no time"})" + "\n" + newer + "\n" +
                           R"({"at_ms":1798452000002,"profile":"p3","input_tok)";
  hm_test::write_file(dir() / "usage-2026-12.jsonl", file);
  auto read = server::usage::read_entries(dir(), kMorning - kHour, kMorning + kHour);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[1].profile, "p2");
  EXPECT_EQ(read.entries[1].tokens.output, 6u);
  EXPECT_EQ(read.skipped_lines, 3u);
  // A new entry starts its own line after the torn one, which stays.
  write_through_the_log({entry(kMorning + 3, "p4", "codex", 1, 1)});
  // Comparing the first file.size() bytes shows that the append left the old content as it was,
  // damage included.
  EXPECT_EQ(hm_test::read_file(dir() / "usage-2026-12.jsonl").substr(0, file.size()), file);
  read = server::usage::read_entries(dir(), kMorning - kHour, kMorning + kHour);
  // Written straight after the torn text, the new entry would have become part of that damaged
  // line and been skipped, leaving two entries instead of three.
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[2].profile, "p4");
}

TEST_F(UsageLogFile, LongTextsAreCutAtACharacter) {
  auto e = entry(kMorning, "p1", "claude", 1, 1);
  // The two-byte character takes bytes 200 and 201, so a cut at 200 bytes would leave half of it.
  // The whole character goes, and 199 bytes remain.
  e.model = std::string(199, 'm') + "\xc3\xa9" + "tail";
  write_through_the_log({e});
  // The range is a single millisecond long and still finds the entry, so the start of a range
  // belongs to it.
  const auto read = server::usage::read_entries(dir(), kMorning, kMorning + 1);
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(*read.entries[0].model, std::string(199, 'm'));
}

// The line written for an entry is the one its record gives through the
// house JSON writer, byte for byte: older releases read these files.
TEST(UsageLine, EveryEntryIsWrittenAsItsRecordIs) {
  // append_line adds to a string it is given; starting from an empty one gives the line of a
  // single entry, line feed included.
  const auto line_of = [](const UsageEntry& e) {
    std::string line;
    server::usage::append_line(line, e);
    return line;
  };
  UsageEntry full = entry(kMorning, "p1", "claude", 10, 2);
  full.requested_profile = "asked";
  full.provider = "openai";
  full.workspace = "/home/u/work";
  full.streamed = true;
  full.tokens.cached = 3;
  full.tokens.reasoning = 4;
  // This line is written out by hand, so it fixes the names and the order of the fields. The
  // comparisons further down set one writer against the other and would not notice both changing
  // together.
  EXPECT_EQ(line_of(full),
            R"({"at_ms":1798452000000,"profile":"p1","requested_profile":"asked","provider":"openai","agent":"claude",)"
            R"("workspace":"/home/u/work","model":"m","streamed":true,"fell_over":false,"input_tokens":10,)"
            R"("output_tokens":2,"cached_tokens":3,"reasoning_tokens":4})"
            "\n");

  // Covers what a JSON writer has to escape and what it has to do with bytes that are not valid
  // UTF-8. The text with a NUL inside gives its length, 53, since a plain C string would end at
  // the NUL.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" backslash \\ slash / and <tags>&",
      std::string("named \b\f\n\r\t and other controls \x01\x1f\x7f and a nul \0 inside", 53),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbe",
      "a lone byte \xff here",
      "a lone continuation \x80 byte",
      "a cut sequence \xe2\x82",
      "cut at the end \xf0\x9f\x98",
      "an encoded surrogate \xed\xa0\x80",
      "an overlong slash \xc0\xaf",
      "past the last character \xf4\x90\x80\x80",
      std::string(200, 'x') + "\"",
  };
  // The step from 9 to 10 adds a digit, and the last value is the largest that 64 bits hold.
  const std::uint64_t numbers[] = {
      0, 1, 9, 10, 1798452000000, std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max()};
  const std::size_t nt = std::size(texts);
  const std::size_t nn = std::size(numbers);
  // Every combination of present and absent fields, each with texts and
  // numbers from the lists in turn.
  for (unsigned present = 0; present < (1u << 11); ++present) {
    UsageEntry e;
    // A step of 5 through 13 texts gives the six text fields of one entry six different texts.
    // With present = 3, for example, field 0 takes texts[3] and field 1 takes texts[8]. The step
    // of 3 through 7 numbers does the same for the numbers used here.
    const auto text = [&](unsigned field) { return texts[(present + field * 5) % nt]; };
    const auto number = [&](unsigned field) { return numbers[(present + field * 3) % nn]; };
    const auto has = [&](unsigned field) { return (present >> field & 1u) != 0; };
    e.at_ms = number(0);
    // The profile is a plain string with no absent state, so the empty text takes that place.
    e.profile = has(0) ? text(0) : "";
    if (has(1)) e.requested_profile = text(1);
    if (has(2)) e.provider = text(2);
    if (has(3)) e.agent = text(3);
    if (has(4)) e.workspace = text(4);
    if (has(5)) e.model = text(5);
    e.streamed = has(6);
    // Taken from two bits, this still gives all four pairs of the two flags over the whole loop.
    e.fell_over = has(7) != has(6);
    if (has(8)) e.tokens.input = number(8);
    if (has(9)) e.tokens.output = number(9);
    if (has(10)) e.tokens.cached = number(10);
    // The reasoning count has no bit of its own: it is set when output and cached are both present
    // or both absent, which keeps the loop at 2048 rounds.
    if (has(10) == has(9)) e.tokens.reasoning = number(11);
    // ASSERT stops at the first mismatch, where EXPECT could print one for every round; the number
    // shown is the bit pattern of the entry that failed.
    ASSERT_EQ(line_of(e), common::storage::jsonl::encode_line(e)) << "fields " << present;
  }
  // Each text in each text field.
  for (std::size_t i = 0; i < nt; ++i) {
    // Starts from the full entry, so each text appears in all six text fields at once, whatever
    // the turns above happened to pair. There are more texts than numbers, hence the remainder for
    // the number.
    UsageEntry e = full;
    e.profile = texts[i];
    e.requested_profile = e.provider = e.agent = e.workspace = e.model = texts[i];
    e.tokens.input = numbers[i % nn];
    EXPECT_EQ(line_of(e), common::storage::jsonl::encode_line(e)) << "text " << i;
  }
  // Lines add up after what the string already holds.
  std::string two = "x";
  // Two calls on a string that already holds "x" show that append_line neither clears the string
  // nor leaves out the line feed between entries.
  server::usage::append_line(two, full);
  server::usage::append_line(two, full);
  EXPECT_EQ(two, "x" + line_of(full) + line_of(full));
}

TEST(UsageRange, DaysOffsetsAndRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> from, to, offset;
    // A case has either the two days or an error; with an error set, the days are not looked at.
    std::string want_from, want_to, error;
  };
  // The offset is in minutes east of UTC. In the second case 840 minutes are 14 hours, which take
  // 10:00 on the 28th exactly to midnight, so today is already the 29th.
  const Case cases[] = {
      {"today by default", {}, {}, {}, "2026-12-28", "2026-12-28", ""},
      {"today east of UTC", {}, {}, "840", "2026-12-29", "2026-12-29", ""},
      {"a week", "2026-12-22", "2026-12-28", {}, "2026-12-22", "2026-12-28", ""},
      {"from alone runs to today", "2026-12-01", {}, {}, "2026-12-01", "2026-12-28", ""},
      {"not a date", "2026-13-01", {}, {}, "", "", "from must be a date written YYYY-MM-DD"},
      {"backwards", "2026-12-28", "2026-12-01", {}, "", "", "to must not be before from"},
      {"too long", "2024-01-01", "2026-12-28", {}, "", "", "a usage range covers at most 366 days"},
      {"offset out of range",
       {},
       {},
       "900",
       "",
       "",
       "offset_minutes must be a whole number of minutes from -840 to 840"},
      {"offset not a number",
       {},
       {},
       "2h",
       "",
       "",
       "offset_minutes must be a whole number of minutes from -840 to 840"},
  };
  for (const auto& c : cases) {
    // The current time is handed in as kMorning, so "today" does not depend on when the test runs.
    auto range = server::usage::read_range(c.from, c.to, c.offset, kMorning);
    if (!c.error.empty()) {
      ASSERT_FALSE(range) << c.name;
      EXPECT_EQ(range.error().message(), c.error) << c.name;
      // A refused range holds an error and no value, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(range) << c.name << ": " << range.error().message();
    EXPECT_EQ(range->from, c.want_from) << c.name;
    EXPECT_EQ(range->to, c.want_to) << c.name;
  }
  // A day is the caller's: two hours west, 01:00 UTC is the day before.
  auto west =
      server::usage::read_range(std::string("2026-12-27"), std::string("2026-12-27"), std::string("-120"), kMorning);
  ASSERT_TRUE(west);
  // The caller's 27th starts at 02:00 UTC. From 10:00 on the 28th, ten hours back is midnight UTC
  // and another 22 hours back is 02:00 on the 27th.
  EXPECT_EQ(west->from_ms, kMorning - 10 * kHour - 22 * kHour);
  // The end is the midnight after the last day, so one day spans a full 24 hours.
  EXPECT_EQ(west->to_ms - west->from_ms, 24 * kHour);
}

TEST(UsageTotals, SumsByDayProfileAgentAndModelWithCostsOnlyWhereKnown) {
  ReadEntries read;
  // The third entry is the oldest and has no provider, so it tests both the order of the days and
  // calls without a price.
  read.entries = {entry(kMorning, "p1", "claude", 100, 10), entry(kMorning + kHour, "p2", "claude", 50, 5),
                  entry(kMorning - 24 * kHour, "p1", "gemini", 1, 1)};
  read.entries[1].fell_over = true;
  read.entries[1].tokens.cached = 20;
  read.entries[1].tokens.reasoning = 3;
  read.entries[0].provider = "priced";
  read.entries[1].provider = "priced";
  read.skipped_lines = 1;
  auto range = server::usage::read_range(std::string("2026-12-27"), std::string("2026-12-28"), {}, kMorning);
  ASSERT_TRUE(range);
  const auto prices = [](const std::string& provider, const std::string&) -> std::optional<server::usage::Prices> {
    if (provider != "priced") return std::nullopt;
    // These are dollars per million tokens for input, output and cached input. The first call
    // costs 100 * 2 + 10 * 10 = 300 millionths. The second has 20 of its 50 input tokens cached,
    // so it costs 30 * 2 + 20 * 0.5 + 5 * 10 = 120. Together that is 0.00042 dollars, and the 3
    // reasoning tokens add nothing of their own.
    return server::usage::Prices{2.0, 10.0, 0.5};
  };
  const Json out = server::usage::totals(*range, read, prices);
  EXPECT_EQ(out["total"]["calls"], 3);
  // All three calls count here, 100 + 50 + 1, including the one without a price; leaving a call
  // out of the cost does not leave out its tokens.
  EXPECT_EQ(out["total"]["input_tokens"], 151);
  EXPECT_EQ(out["total"]["output_tokens"], 16);
  EXPECT_EQ(out["total"]["cached_tokens"], 20);
  EXPECT_EQ(out["total"]["reasoning_tokens"], 3);
  EXPECT_EQ(out["total"]["fell_over"], 1);
  EXPECT_EQ(out["total"]["unpriced_calls"], 1);
  // 100 in and 10 out at 2 and 10; 30 fresh, 20 cached and 5 out.
  EXPECT_NEAR(out["total"]["cost_usd"].get<double>(), (200 + 100 + 60 + 10 + 50) / 1e6, 1e-12);
  EXPECT_EQ(out["days"].size(), 2u);
  // The days come out in order of date, although the entry of the 27th was given last.
  EXPECT_EQ(out["days"][0]["day"], "2026-12-27");
  // A day whose calls have no price leaves the cost out altogether, so unknown is not mistaken for
  // free.
  EXPECT_EQ(out["days"][0].contains("cost_usd"), false);
  EXPECT_EQ(out["days"][1]["calls"], 2);
  // The two calls of p1 are on different days and from different agents, and they still come
  // together under one profile.
  EXPECT_EQ(out["profiles"][0]["profile"], "p1");
  EXPECT_EQ(out["profiles"][0]["calls"], 2);
  EXPECT_EQ(out["agents"][0]["agent"], "claude");
  EXPECT_EQ(out["agents"][0]["input_tokens"], 150);
  EXPECT_EQ(out["models"][0]["model"], "m");
  // The count of unreadable lines is passed through from the reader, so a total can show that
  // something is missing from it.
  EXPECT_EQ(out["skipped_lines"], 1);
  // Output without an output price has no cost.
  UsageEntry e = entry(kMorning, "p", "a", 1, 1);
  // The input price alone would give a figure that is too low, so a missing output price makes the
  // whole cost absent.
  EXPECT_EQ(server::usage::entry_cost(e, server::usage::Prices{1.0, std::nullopt, std::nullopt}), std::nullopt);
}

TEST(UsageInAnswers, EachFormatWholeAndStreamed) {
  // One answer as it would come from a provider, with the counts expected from it. Bodies that are
  // not streamed are read as one JSON text, so a lone surrogate escape, text after the end or
  // nesting that is too deep loses all counts, even where the usage itself is well formed.
  struct Case {
    const char* name;
    BridgeProtocol protocol;
    // In a stream, only lines that begin with "data:" are read, with or without a space after the
    // colon; one with a space before it is ignored. A line ends at a line feed, so a carriage
    // return in the middle joins two events into text that is not JSON, and neither counts.
    bool stream;
    std::string bytes;
    // In the order input, output, cached, reasoning. An empty place means that the answer gave no
    // valid count, which is not the same as zero: "-0", "2.0" and the string "5" all leave it
    // empty.
    Tokens want;
  };
  // Counts from several events are merged field by field, the later one winning: Anthropic's 11
  // input tokens stay from the start event, while 30 replaces the early output of 1. Within one
  // JSON text a repeated key replaces the earlier value whole, so a second "usage" object drops
  // the completion count of the first and gives {8}. Anthropic's input adds up the cache counts, 5
  // + 2 + 3 = 10, with the 3 that were read also given as cached.
  const Case cases[] = {
      {"chat whole",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":8},"completion_tokens_details":{"reasoning_tokens":2}}})",
       {12, 4, 8, 2}},
      {"chat stream, usage in the last chunk",
       BridgeProtocol::OpenAiChat,
       true,
       "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: "
       "{\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n",
       {3, 1, {}, {}}},
      {"responses stream",
       BridgeProtocol::OpenAiResponses,
       true,
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":"
       "9,\"output_tokens\":5,\"input_tokens_details\":{\"cached_tokens\":1},\"output_tokens_details\":{\"reasoning_"
       "tokens\":4}}}}\n\n",
       {9, 5, 1, 4}},
      {"anthropic whole counts the cache in the input",
       BridgeProtocol::Anthropic,
       false,
       R"({"content":[],"usage":{"input_tokens":5,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":7}})",
       {10, 7, 3, {}}},
      {"anthropic stream: input at the start, output at the end",
       BridgeProtocol::Anthropic,
       true,
       "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":11,"
       "\"output_tokens\":1}}}\r\n\r\nevent: message_delta\r\ndata: "
       "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":30}}\r\n\r\n",
       {11, 30, {}, {}}},
      {"gemini whole",
       BridgeProtocol::Gemini,
       false,
       R"({"candidates":[],"usageMetadata":{"promptTokenCount":6,"candidatesTokenCount":2,"cachedContentTokenCount":1,"thoughtsTokenCount":5}})",
       {6, 2, 1, 5}},
      {"gemini as one array",
       BridgeProtocol::Gemini,
       false,
       R"([{"usageMetadata":{"promptTokenCount":6}},{"usageMetadata":{"promptTokenCount":6,"candidatesTokenCount":9}}])",
       {6, 9, {}, {}}},
      {"a damaged event is passed over",
       BridgeProtocol::Gemini,
       true,
       "data: {\"usageMetadata\":{\"promptTokenCount\":2,\"candidatesTokenCount\":1}}\n\ndata: {\"usageMeta\n\n",
       {2, 1, {}, {}}},
      {"no counts", BridgeProtocol::OpenAiChat, false, R"({"choices":[]})", {}},
      {"of repeated keys the last counts",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{"prompt_tokens":7,"prompt_tokens":8}})",
       {8, {}, {}, {}}},
      {"the last of a repeated count counts even when it is no count",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens":"5"}})",
       {{}, 2, {}, {}}},
      {"the same through the house reader",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"id":"A","usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens":"5"}})",
       {{}, 2, {}, {}}},
      {"details given twice",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"usage":{"prompt_tokens":1,"prompt_tokens_details":{"cached_tokens":1},"prompt_tokens_details":{"cached_tokens":7}}})",
       {1, {}, 7, {}}},
      {"details that are no object",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"usage":{"prompt_tokens":1,"input_tokens_details":[3],"prompt_tokens_details":{"cached_tokens":2}}})",
       {1, {}, 2, {}}},
      {"anthropic cache counts repeated",
       BridgeProtocol::Anthropic,
       false,
       R"({"usage":{"cache_read_input_tokens":2,"input_tokens":1,"cache_read_input_tokens":4,"output_tokens":1}})",
       {5, 1, 4, {}}},
      {"gemini counts in any order",
       BridgeProtocol::Gemini,
       false,
       R"({"usageMetadata":{"thoughtsTokenCount":5,"cachedContentTokenCount":1,"candidatesTokenCount":2,"promptTokenCount":6}})",
       {6, 2, 1, 5}},
      {"a sign, a fraction or an exponent is no count",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"usage":{"prompt_tokens":-3,"completion_tokens":2.0,"completion_tokens_details":{"reasoning_tokens":1e1}}})",
       {}},
      {"nor is minus zero",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"usage":{"prompt_tokens":-0,"completion_tokens":3}})",
       {{}, 3, {}, {}}},
      {"the largest count",
       BridgeProtocol::Anthropic,
       false,
       R"({"usage":{"output_tokens":18446744073709551615}})",
       {{}, 18446744073709551615u, {}, {}}},
      {"escapes in the answer's text",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"choices":[{"message":{"content":"caf\u00e9 \ud83d\ude00 \"q\""}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})",
       {4, 2, {}, {}}},
      {"a lone surrogate escape spoils the body",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"choices":[{"message":{"content":"\udc00"}}],"usage":{"prompt_tokens":4}})",
       {}},
      {"an integer past 64 bits elsewhere",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"created":123456789012345678901234567890,"usage":{"prompt_tokens":5}})",
       {5, {}, {}, {}}},
      {"deep nesting beside the counts, within the reader's limit",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"deep":)" + std::string(125, '[') + std::string(125, ']') + R"(,"usage":{"prompt_tokens":6}})",
       {6, {}, {}, {}}},
      {"nesting past the reader's limit",
       BridgeProtocol::OpenAiChat,
       false,
       R"({"deep":)" + std::string(130, '[') + std::string(130, ']') + R"(,"usage":{"prompt_tokens":6}})",
       {}},
      {"text after the body", BridgeProtocol::OpenAiChat, false, R"({"usage":{"prompt_tokens":1}} x)", {}},
      // Which lines of a stream are read: "data:" ones, as each line ends.
      {"the word outside a data line",
       BridgeProtocol::OpenAiChat,
       true,
       "event: usage\n: usage {\"usage\":{\"prompt_tokens\":9}}\n data: {\"usage\":{\"prompt_tokens\":8}}\n\n",
       {}},
      {"a data line without its space, the last one without a line feed",
       BridgeProtocol::OpenAiChat,
       true,
       "data:{\"usage\":{\"prompt_tokens\":2}}\n\ndata: {\"usage\":{\"completion_tokens\":3}}",
       {2, 3, {}, {}}},
      {"the word twice in one line, lines one after another",
       BridgeProtocol::OpenAiChat,
       true,
       "data: {\"usage\":{\"prompt_tokens\":1},\"x\":\"usage\"}\ndata: {\"usage\":{\"prompt_tokens\":4}}\n"
       "data: {\"usage\":{\"completion_tokens\":5}}\n",
       {4, 5, {}, {}}},
      {"a carriage return alone ends no line",
       BridgeProtocol::OpenAiChat,
       true,
       "data: {\"usage\":{\"prompt_tokens\":1}}\rdata: {\"usage\":{\"prompt_tokens\":7}}\r\n",
       {}},
      {"a carriage return before each line feed",
       BridgeProtocol::Anthropic,
       true,
       "\r\ndata: {\"usage\":{\"output_tokens\":6}}\r\n\r\n",
       {{}, 6, {}, {}}},
      {"the word cut by a line feed",
       BridgeProtocol::OpenAiChat,
       true,
       "data: {\"us\nage\":{\"prompt_tokens\":1}}\n",
       {}},
      {"an empty stream", BridgeProtocol::OpenAiChat, true, "", {}},
      {"the word at the very start and end",
       BridgeProtocol::Gemini,
       true,
       "sage\ndata: {\"usageMetadata\":{\"promptTokenCount\":3}}\nsage",
       {3, {}, {}, {}}},
  };
  // All four counts are compared at once, so a count that turns up where none is expected fails
  // just as a wrong one does.
  for (const auto& c : cases) EXPECT_EQ(usage_in_answer(c.protocol, c.bytes, c.stream), c.want) << c.name;
}

}  // namespace
