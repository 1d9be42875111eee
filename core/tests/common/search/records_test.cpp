/*
 * Checks the JSON lines exchanged with the search helper: writing a request, reading a reply, and
 * turning that reply into a result or an error. Each message is one line, so a request must hold
 * no raw line feed before its end. Reading a line and judging its outcome are separate steps: a
 * malformed line throws, while a well-formed reply can still carry a failure.
 */
#include "common/search/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::Json;
namespace search = common::search;

TEST(SearchRecords, TheFirstRequestLineByteForByte) {
  search::WebSearchRequest request;
  request.query = "q";
  request.max_results = 5;
  // The whole text is compared, so the order of members counts too. Absent optional members are
  // written as null and empty lists as [].
  EXPECT_EQ(search::request_line("search_1", request),
            R"({"jsonrpc":"2.0","id":"search_1","method":"web_search","params":{"query":"q","maxResults":5,)"
            R"("includeDomains":[],"excludeDomains":[],"searchContextSize":null,"providers":[]}})"
            "\n");
  // A line feed inside a text is escaped: the line ends once.
  request.query = "two\nlines";
  request.max_results.reset();
  request.include_domains = {"a.com"};
  request.search_context_size = "high";
  const auto line = search::request_line("search_2", request);
  // The first line feed found must also be the last byte.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"("maxResults":null,"includeDomains":["a.com"],"excludeDomains":[],"searchContextSize":"high")"),
            std::string::npos)
      << line;
  // Not UTF-8: the request cannot be written.
  request.query = "\xff";
  EXPECT_THROW((void)search::request_line("search_3", request), common::Error);
}

TEST(SearchRecords, ResultsKeepOnlyTheOptionalMembersTheyHave) {
  const auto reply = search::read_reply_line(
      R"({"id":"search_1","result":{"provider":"p","query":"q","citations":["c"],"results":[)"
      R"({"title":"t","url":"u","snippet":"s","content":"c","source":"x"},)"
      R"({"title":"t","url":"u","snippet":"s","content":"c","source":"x","score":2,"publishedDate":"2024","extra":1}]}})");
  ASSERT_TRUE(reply.result);
  // The first result has no score or date and gets no null in their place. In the second, the
  // unknown member "extra" is dropped and the score 2 is written as 2.0, since it is held as a
  // floating-point number.
  EXPECT_EQ(
      search::to_json(*reply.result).dump(),
      R"({"provider":"p","query":"q","results":[{"title":"t","url":"u","snippet":"s","content":"c","source":"x"},)"
      R"({"title":"t","url":"u","snippet":"s","content":"c","score":2.0,"publishedDate":"2024","source":"x"}],)"
      R"("citations":["c"]})");
}

TEST(SearchRecords, ReplyLinesAndWhatTheyMean) {
  struct Case {
    const char* line;
    const char* outcome;  // the error's text, "ok", or "unreadable"
  };
  const char* result = R"({"provider":"p","query":"q","results":[],"citations":[]})";
  // This string and the next must outlive the table, which keeps only pointers into them.
  const std::string with_result = std::string(R"({"jsonrpc":"2.0","id":"search_1","result":)") + result + "}";
  const std::string both =
      std::string(R"({"id":"search_1","result":)") + result + R"(,"error":{"message":"boom","code":3,"data":null}})";
  // An error wins over a result in the same reply, so the second case gives "boom". A null result
  // counts as missing. Repeated members, a numeric id, a search result without `content`, null
  // citations and an error without a message all make the line unreadable.
  const Case cases[] = {
      {with_result.c_str(), "ok"},
      {both.c_str(), "boom"},
      {R"({"id":"search_1"})", "search provider response missing result"},
      {R"({"id":"search_1","result":null,"error":null})", "search provider response missing result"},
      {R"({"id":7,"result":null})", "unreadable"},
      {R"({"id":"search_1","id":"search_2"})", "unreadable"},
      {R"({"id":"search_1","result":{"provider":"p","query":"q","results":[{"title":"t","url":"u","snippet":"s","source":"x"}],"citations":[]}})",
       "unreadable"},
      {R"({"id":"search_1","result":{"provider":"p","provider":"p","query":"q","results":[],"citations":[]}})",
       "unreadable"},
      {R"({"id":"search_1","result":{"provider":"p","query":"q","results":[],"citations":null}})", "unreadable"},
      {R"({"id":"search_1","error":{"code":1}})", "unreadable"},
      {"starting up", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Declared outside the try block because the checks after it still need the reply.
    search::SearchToolRpcResponse reply;
    try {
      reply = search::read_reply_line(c.line);
    } catch (const common::Error&) {
      // Throwing is right only for the lines marked unreadable; there is then no reply to check.
      EXPECT_STREQ(c.outcome, "unreadable");
      continue;
    }
    ASSERT_STRNE(c.outcome, "unreadable");
    // Read before the reply is moved from below.
    EXPECT_EQ(reply.id, "search_1");
    const auto outcome = search::outcome_of(std::move(reply));
    // Made a string so that the texts are compared and not the pointers.
    if (std::string(c.outcome) == "ok") {
      EXPECT_TRUE(outcome.ok());
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_STREQ(outcome.error().what(), c.outcome);
    }
  }
  // No id: readable, and no outcome for anyone.
  EXPECT_FALSE(search::read_reply_line(R"({"result":null})").id);
}

}  // namespace
