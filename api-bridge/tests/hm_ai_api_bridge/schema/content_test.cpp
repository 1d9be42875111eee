/*
 * Checks how content values are written as JSON and how request records are read from it. A
 * content value holds one of several forms, and the writer follows the form held, so an empty
 * string, an empty list and null stay distinct. The reading tests cover absent members, a read
 * that follows a failed one, and reads on several threads at once.
 */
#include "hm_ai_api_bridge/schema/anthropic.hpp"
#include "hm_ai_api_bridge/schema/openai.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

namespace {

namespace json = hm_ai_api_bridge::json;
namespace oa = hm_ai_api_bridge::schema::openai;
namespace an = hm_ai_api_bridge::schema::anthropic;

TEST(OpenAiContentWriter, WritesEachFormAsItsJson) {
  EXPECT_EQ(oa::to_text(oa::OpenAiContent{std::string("")}), R"("")");
  EXPECT_EQ(oa::to_text(oa::OpenAiContent{oa::OpenAiContent::Parts{}}), "[]");
  EXPECT_EQ(oa::to_text(oa::OpenAiContent{oa::OpenAiContent::Null{}}), "null");
  // Raw JSON loses its spaces but keeps its member order: b stays before a.
  EXPECT_EQ(oa::to_text(oa::OpenAiContent{json::Raw::parse(R"({"b":1, "a":2})")}), R"({"b":1,"a":2})");
}

TEST(AnthropicContentWriter, WritesEachFormAsItsJson) {
  EXPECT_EQ(an::to_text(an::AnthropicContent{std::string("")}), R"("")");
  EXPECT_EQ(an::to_text(an::AnthropicContent{an::AnthropicContent::Blocks{}}), "[]");
  EXPECT_EQ(an::to_text(an::AnthropicContent{json::Raw::null()}), "null");
}

TEST(RecordReading, AnEmptyObjectReadsWithEverythingAbsent) {
  auto q = oa::read<oa::ChatCompletionRequest>("{}");
  EXPECT_FALSE(q.model || q.tool_choice || q.stream || q.temperature || q.top_p || q.max_tokens ||
               q.max_completion_tokens);
  EXPECT_TRUE(q.messages.empty() && q.tools.empty() && q.extra.empty());
  auto a = an::read<an::AnthropicMessagesRequest>("{}");
  EXPECT_FALSE(a.model || a.max_tokens || a.system || a.tool_choice || a.stream || a.thinking);
  auto r = oa::read<oa::ResponsesRequest>("{}");
  EXPECT_FALSE(r.input || r.instructions || r.reasoning || r.max_output_tokens);
}

TEST(RecordReading, AFailedReadLeavesNothingBehindForTheNextOnTheSameThread) {
  // The content list stands before the bad name, so a part without text has been read when the
  // number 5 fails the record. Were that part left over, the next read could find it in first
  // place instead of "a".
  EXPECT_THROW(oa::read<oa::ChatMessage>(R"({"role":"user","content":[{"type":"text"}],"name":5})"), common::Error);
  auto m = oa::read<oa::ChatMessage>(R"({"role":"user","content":[{"type":"text","text":"a"}]})");
  ASSERT_TRUE(m.content && m.content->parts());
  EXPECT_EQ(*m.content->parts()->at(0).text, "a");
}

TEST(RecordReading, ThreadsReadSideBySide) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // The counter is shared by reference and outlives the threads because they are joined below.
    // The loop variable is copied, as it changes while they run.
    threads.emplace_back([&good, t] {
      std::string body = R"({"model":"m)" + std::to_string(t) +
                         R"(","messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})";
      for (int i = 0; i < 200; ++i) {
        auto q = oa::read<oa::ChatCompletionRequest>(body);
        if (*q.model == "m" + std::to_string(t) && q.messages.size() == 1) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 200 good reads each; a mixed-up model name or message list would lower the
  // count.
  EXPECT_EQ(good.load(), 800);
}

}  // namespace
