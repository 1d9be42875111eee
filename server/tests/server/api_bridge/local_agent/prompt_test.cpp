// Model-API requests as agent prompts: the lone user message as itself, the
// replay envelope otherwise, the tail after the agent's latest output, and
// images and files as agent content.

#include "server/web_server/api_bridge/local_agent/prompt.hpp"

#include "server/http/refusal.hpp"
#include "support/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::web_server::api_bridge::local_agent {
namespace {

using common::Json;
namespace block = um::block;
namespace item = um::item;

// Sets only role and content and leaves the message's other fields at their defaults; the return
// converts it to the general item type.
um::UniversalItem message(um::Role role, std::vector<um::ContentBlock> content) {
  item::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
um::UniversalItem user(std::string text) { return message(um::Role::User, {block::Text{std::move(text)}}); }
um::UniversalItem assistant(std::string text) { return message(um::Role::Assistant, {block::Text{std::move(text)}}); }

// Unwraps a prompt that should have been built. ADD_FAILURE does not end the test, so an empty
// array is returned to keep callers from reading a result that holds an error.
Json prompt_of(const PromptResult& result) {
  if (!result) {
    ADD_FAILURE() << result.error().what();
    return Json::array();
  }
  return *result;
}

// The refusal's text of a prompt that cannot be built; a 422 always.
std::string refusal_of(const PromptResult& result) {
  const auto* refused = hm_test::error_as<http::Refusal>(result);
  // Returning a text that no refusal uses lets the caller's comparison fail with a readable
  // message, both for a built prompt and for another kind of error.
  if (!refused) return "no refusal";
  EXPECT_EQ(refused->status(), http::Status::unprocessable_entity);
  return refused->message();
}

// Flattens a prompt to one string per block. A block without text, such as an image, appears as
// its JSON, so it still takes its place in the count and order.
std::vector<std::string> texts(const Json& prompt) {
  std::vector<std::string> out;
  for (const auto& b : prompt) out.push_back(b.value("text", b.dump()));
  return out;
}

TEST(LocalAgentPrompt, ALoneUserMessageIsSentAsItself) {
  um::UniversalRequest request;
  // The blanks around "hi" survive, but the block made only of white space is dropped: blocks are
  // tested for being blank, not trimmed.
  request.items = {message(um::Role::User, {block::Text{"  hi  "}, block::Text{" \n "}, block::Text{"there"}})};
  EXPECT_EQ(prompt_of(seed_request_to_acp_prompt(request)),
            Json::parse(R"([{"type":"text","text":"  hi  "},{"type":"text","text":"there"}])"));
}

TEST(LocalAgentPrompt, EverythingElseIsReplayedInTheEnvelope) {
  um::UniversalRequest request;
  request.instructions = {block::Text{"be brief"}};
  // The arguments are written with a space after the colon, while the replay below shows them
  // without it, so they are written out compactly and not copied byte for byte.
  item::ToolCall call{"c1", "read", hm_ai_api_bridge::json::Raw::parse(R"({"path": "a"})"), {}};
  item::ToolResult result{"c1", {block::Text{"body"}}, {}, true};
  // Reasoning without any text still leaves its heading in the replay.
  item::Reasoning thought;
  request.items = {user("q"), assistant("a"), call, result, thought, user("next")};
  const auto got = texts(prompt_of(seed_request_to_acp_prompt(request)));
  // One opening text, the 14 entries of the middle and one closing text. The count is asserted
  // first because the iterator ranges below rely on it.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_TRUE(got[0].starts_with("[Hollowmere local-agent bridge] The client reaches you")) << got[0];
  EXPECT_NE(got[0].find("verbatim below \u2014 first"), std::string::npos);
  const std::vector<std::string> middle = {"Client-provided instructions:",
                                           "be brief",
                                           "<conversation_replay>",
                                           "[user]",
                                           "q",
                                           "[assistant]",
                                           "a",
                                           "[tool_call:c1]\nread {\"path\":\"a\"}",
                                           "[tool_result:c1:error]",
                                           "body",
                                           "[assistant_reasoning]\n",
                                           "[user]",
                                           "next",
                                           "</conversation_replay>"};
  // Entries 1 to 14. Each role or tool heading is its own block followed by the content, except
  // the tool call, whose name and arguments share the heading's block.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 15), middle);
  EXPECT_EQ(got[15].substr(0, 16), "End of replay. C");
}

TEST(LocalAgentPrompt, EmptyRequestsFailAndItemsThatSayNothingStillReplay) {
  um::UniversalRequest empty;
  EXPECT_EQ(refusal_of(seed_request_to_acp_prompt(empty)), kNoPromptContent);
  um::UniversalRequest silent;
  // A text of blanks counts as no content, so this request is refused in the same way as one
  // without items.
  silent.items = {message(um::Role::User, {block::Text{"  "}})};
  EXPECT_EQ(refusal_of(seed_request_to_acp_prompt(silent)), kNoPromptContent);
  silent.items.push_back(message(um::Role::User, {}));
  silent.items = {message(um::Role::Assistant, {})};
  const auto got = texts(prompt_of(seed_request_to_acp_prompt(silent)));
  // An assistant message is no lone user message, so it takes the envelope even when empty:
  // opening text, replay start, "[assistant]", replay end and closing text make five.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], "<conversation_replay>");
  EXPECT_EQ(got[2], "[assistant]");
}

// A kept agent already knows the history, so a follow-up carries only the items after its last
// output. Tool calls count as the agent's output and tool results as the client's input.
TEST(LocalAgentPrompt, TheTailIsWhatCameAfterTheAgentsLatestOutput) {
  item::ToolCall call{"c1", "read", hm_ai_api_bridge::json::Raw::parse("{}"), {}};
  item::ToolResult result{"c1", {block::Text{"out"}}, {}, false};
  const std::vector<um::UniversalItem> items = {user("q"), assistant("a"), call, result};
  auto tail = tail_input_segment(items);
  // The last output is the tool call, the third of four items, so the tail is the result alone.
  ASSERT_EQ(tail.size(), 1u);
  // The tail has no envelope, only the heading and the content. The result is no error, so its
  // heading lacks the ":error" mark.
  EXPECT_EQ(texts(prompt_of(tail_segment_to_acp_prompt(tail))), (std::vector<std::string>{"[tool_result:c1]", "out"}));

  const std::vector<um::UniversalItem> answered = {user("q"), assistant("a")};
  // The history ends with the agent's answer, which leaves an empty tail and so nothing to prompt
  // with.
  EXPECT_EQ(refusal_of(tail_segment_to_acp_prompt(tail_input_segment(answered))), kNoPromptContent);

  // Without any agent output the whole list is the tail. Two messages need their role headings to
  // stay apart.
  const std::vector<um::UniversalItem> fresh = {user("one"), user("two")};
  EXPECT_EQ(texts(prompt_of(tail_segment_to_acp_prompt(tail_input_segment(fresh)))),
            (std::vector<std::string>{"[user]", "one", "[user]", "two"}));
  // A tail of one user message is sent bare, by the same rule as a first request with a lone
  // message.
  const std::vector<um::UniversalItem> lone = {assistant("a"), user("just this")};
  EXPECT_EQ(prompt_of(tail_segment_to_acp_prompt(tail_input_segment(lone))),
            Json::parse(R"([{"type":"text","text":"just this"}])"));
}

TEST(LocalAgentPrompt, ImagesAndFiles) {
  // The arguments are media type, URL and inline data in that order; any of them may be absent.
  const auto image = [](std::optional<std::string> type, std::optional<std::string> url,
                        std::optional<std::string> data) {
    return block::Image{std::move(type), std::move(url), std::move(data), {}};
  };
  const auto file = [](std::optional<std::string> type, std::optional<std::string> name, std::optional<std::string> url,
                       std::optional<std::string> data) {
    return block::File{std::move(type), std::move(name), std::move(url), std::move(data), {}};
  };
  // Pairs one content block with the single agent block that it must become.
  struct Case {
    um::ContentBlock block;
    const char* expected;
  };
  // Inline data wins over a link: a base64 data URL is unpacked, with its marker matched in any
  // case, and an http URL beside inline data is kept as uri. An image without a type counts as
  // PNG, while a file without one gets no mimeType. A URL that holds no base64 data becomes a
  // resource link, and if nothing usable is left, a text placeholder is sent.
  const Case cases[] = {
      {image(std::nullopt, "data:image/jpeg;BASE64,AAAA", std::nullopt),
       R"({"type":"image","data":"AAAA","mimeType":"image/jpeg"})"},
      {image(std::nullopt, std::nullopt, "QUJD"), R"({"type":"image","data":"QUJD","mimeType":"image/png"})"},
      {image("image/webp", "http://x/a.webp", "QUJD"),
       R"({"type":"image","data":"QUJD","mimeType":"image/webp","uri":"http://x/a.webp"})"},
      {image(std::nullopt, " https://x/a.png ", std::nullopt),
       R"({"type":"resource_link","name":"image","uri":"https://x/a.png"})"},
      {image(std::nullopt, "data:text/plain,hello", std::nullopt),
       R"({"type":"resource_link","name":"image","uri":"data:text/plain,hello"})"},
      {image(std::nullopt, "  ", std::nullopt), R"({"type":"text","text":"[image:   ]"})"},
      {image(std::nullopt, std::nullopt, std::nullopt), R"({"type":"text","text":"[image: unknown]"})"},
      {file(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       R"({"type":"text","text":"[attachment: unknown]"})"},
      {file(std::nullopt, std::nullopt, std::nullopt, "JVBE"),
       R"({"type":"resource","resource":{"blob":"JVBE","uri":"urn:hollowmere:local-agent:file:attachment"}})"},
      {file("application/pdf", "My Report (final).PDF", std::nullopt, "JVBE"),
       R"({"type":"resource","resource":{"blob":"JVBE","uri":"urn:hollowmere:local-agent:file:my-report-final-pdf","mimeType":"application/pdf"}})"},
      {file(std::nullopt, "r.pdf", "data:application/pdf;base64,JVBE", std::nullopt),
       R"({"type":"resource","resource":{"blob":"JVBE","uri":"urn:hollowmere:local-agent:file:r-pdf","mimeType":"application/pdf"}})"},
      {file("text/plain", " notes.txt ", "https://x/n.txt", std::nullopt),
       R"({"type":"resource_link","name":"notes.txt","uri":"https://x/n.txt","mimeType":"text/plain","title":"notes.txt"})"},
  };
  for (const auto& c : cases) {
    um::UniversalRequest request;
    // A lone user message avoids the envelope, so the prompt consists of just the converted block.
    request.items = {message(um::Role::User, {c.block})};
    const auto prompt = prompt_of(seed_request_to_acp_prompt(request));
    // Ends the test when the count is wrong, since the next line reads the first element.
    ASSERT_EQ(prompt.size(), 1u) << c.expected;
    EXPECT_EQ(prompt[0], Json::parse(c.expected));
  }
}

TEST(LocalAgentPrompt, ToolResultsNestAndSlugsAreBounded) {
  // Only the inner result is marked as an error. Nested results are flattened from the outside in,
  // and the mark stays with the inner heading.
  block::ToolResult inner{"in", {block::Text{"deep"}}, {}, true};
  block::ToolResult outer{"out", {inner}, {}, false};
  um::UniversalRequest request;
  request.items = {message(um::Role::User, {outer})};
  EXPECT_EQ(texts(prompt_of(seed_request_to_acp_prompt(request))),
            (std::vector<std::string>{"[tool_result:out]", "[tool_result:in:error]", "deep"}));
  EXPECT_EQ(file_slug("--\u00e9t\u00e9 2024!!"), "t-2024");
  // When no usable character is left, a fixed word keeps the slug from being empty.
  EXPECT_EQ(file_slug("\u00e9"), "local");
  EXPECT_EQ(file_slug("a\u00e9\u00e9b"), "a-b");
}

}  // namespace
}  // namespace server::web_server::api_bridge::local_agent
