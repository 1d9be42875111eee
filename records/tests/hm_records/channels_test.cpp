#include "hm_records/channels.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace hm_records::channels {
namespace {

using testing::both_ways;

ChannelSessionInfo session_info(std::optional<std::uint64_t> updated_at, ChannelSessionStart start) {
  return ChannelSessionInfo{"ws-1",    "/home/u/proj \"q\"",
                            "th-1",    ChannelSessionAgent{"claude", "Claude Code", "2.0.1", std::string("p-9")},
                            "sess-1",  start,
                            updated_at};
}

TEST(ChannelRecords, EachRecordIsWrittenAsTheFixtureAndReadBackFromIt) {
  const testing::Case cases[] = {
      {"reply_agent_without_profile", both_ways(ThreadReplyAgent{"codex", std::nullopt, "s1"})},
      {"reply_agent_with_profile", both_ways(ThreadReplyAgent{"codex", std::string("p1"), "s1"})},
      {"session_agent_without_version_and_profile", both_ways(ChannelSessionAgent{"gemini", "", "", std::nullopt})},
      {"session_info_new", both_ways(session_info(std::nullopt, ChannelSessionStart::New))},
      {"session_info_resumed", both_ways(session_info(18446744073709551615ULL, ChannelSessionStart::Resumed))},
      {"payload_kind_first", both_ways(ThreadReplyPayload{common::Json::parse(R"({"kind":"other","sessionId":"s"})")})},
      {"thread_reply",
       both_ways(ThreadReply{"w", "t", ThreadReplyAgent{"claude", std::nullopt, "s"},
                             ThreadReplyPayload{common::Json::parse(R"({"sessionId":"s","update":{}})")}})},
  };
  testing::check_cases("channels", cases);
}

TEST(ChannelRecords, APayloadOfAnotherKindIsRefused) {
  EXPECT_THROW(common::record::from_text<ThreadReplyPayload>(R"({"kind":"other","notification":{}})"), std::exception);
}

TEST(ChannelSessionInfoText, CompactTextIsByteForByteTheJsonForm) {
  const ChannelSessionInfo cases[] = {
      session_info(std::nullopt, ChannelSessionStart::New),
      session_info(0, ChannelSessionStart::Resumed),
      ChannelSessionInfo{"", "tab\tand \u00e9 and \\", "", ChannelSessionAgent{"a", "", "", std::nullopt}, "",
                         ChannelSessionStart::New, 42},
  };
  for (const auto& info : cases) EXPECT_EQ(write_text(info), common::json::compact(write_record(info)));
}

}  // namespace
}  // namespace hm_records::channels
