/*
 * Checks what goes into a prompt and what comes back when it fails. Text and attachments of a chat
 * message become a JSON array of content blocks, an RPC error becomes one line for the chat, and
 * some errors also give a reason for closing the thread.
 */
#include "common/channels/prompt/content.hpp"

#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

namespace prompt = common::channels::prompt;
using common::Json;
using common::process::json_rpc::RpcError;
using common::routing::Attachment;

// The defaults describe a complete picture, so a test names only what it varies.
Attachment attachment(std::string key, std::string mime = "image/png", std::optional<std::uint64_t> size = 7) {
  return Attachment{"m-1", std::move(key), "picture.png", std::move(mime), size};
}

class ContentBlocks : public hm_test::TempHomeTest {};

TEST_F(ContentBlocks, PlainKeysPointIntoTheCacheUnsafeKeysAreDroppedWithAWarning) {
  hm_test::LogCapture log("common::channels::prompt");
  // The empty text makes no block, so the first block is the attachment. Of the other two keys,
  // ".." would lead out of the cache folder and "a/b" into a folder below it; both are dropped
  // without failing the message.
  const Json blocks = prompt::envelope_content_blocks("", {attachment("a.png"), attachment(".."), attachment("a/b")});
  ASSERT_EQ(blocks.size(), 1U);
  EXPECT_EQ(blocks[0]["type"], "resource_link");
  EXPECT_EQ(blocks[0]["uri"], "file://" + (data() / ".cache" / "a.png").string());
  EXPECT_EQ(blocks[0]["name"], "picture.png");
  EXPECT_EQ(blocks[0]["mimeType"], "image/png");
  EXPECT_EQ(blocks[0]["size"], 7);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"dropping attachment with unsafe file key attachment=\"..\"",
                                                   "dropping attachment with unsafe file key attachment=\"a/b\""}));
}

TEST_F(ContentBlocks, TextComesFirstUnchangedExternalUrisAreKeptBlankMimeIsLeftOut) {
  const Json blocks =
      prompt::envelope_content_blocks("  look  ", {attachment("https://example.com/x.png", "  ", std::nullopt)});
  ASSERT_EQ(blocks.size(), 2U);
  EXPECT_EQ(blocks[0], Json::parse(R"({"type":"text","text":"  look  "})"));
  EXPECT_EQ(blocks[1]["uri"], "https://example.com/x.png");
  // A type of nothing but spaces counts as missing, and a missing size leaves out its field too.
  EXPECT_FALSE(blocks[1].contains("mimeType"));
  EXPECT_FALSE(blocks[1].contains("size"));
  EXPECT_TRUE(prompt::envelope_content_blocks("", {}).empty());
}

TEST(FailureText, MessageOrCodeThenCompactData) {
  // The data follows the message in compact form. In the second case there is neither message nor
  // data, so the code stands in and no colon is added.
  EXPECT_EQ(prompt::failure_text(RpcError(-32603, "agent crashed", Json::parse(R"({"exit": 1, "why": "oom"})"))),
            R"(❌ agent crashed: {"exit":1,"why":"oom"})");
  EXPECT_EQ(prompt::failure_text(RpcError(-32601, "")), "❌ -32601");
}

TEST(AutoCloseReason, AuthenticationAndClosedThreadsOnly) {
  struct Case {
    std::int64_t code;
    std::string message;
    std::optional<std::string> reason;
  };
  // The code -32000 decides by itself, whatever the message says. For other codes the message
  // decides, without regard to case: the authentication words may stand anywhere in it, while the
  // closed-thread sentence has to be the whole message once trimmed, so ", and more" gives no
  // reason.
  const Case cases[] = {
      {-32000, "anything", "agent authentication required"},
      {-32603, "  Workspace Thread IS closed \n", "workspace thread already closed"},
      {-32603, "workspace thread is closed, and more", std::nullopt},
      {-32603, "Upstream: AUTHENTICATION Required for model", "agent authentication required"},
      {-32603, "rate limited", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(prompt::auto_close_reason_for_prompt_error(RpcError(c.code, c.message)), c.reason);
  }
}

}  // namespace
