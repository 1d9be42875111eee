/*
 * Feeds assistant text to AgentProtocolFilter and checks what may be shown and what finish() says
 * about the envelope between the hm-agent-protocol tags. feed_all runs one message through a new
 * filter and keeps one shown string per chunk, then the finish, which pairs an outcome with any
 * text still held back. Other tests drive a filter step by step, for reuse after finish() and for
 * the size limit. The last one checks strip_protocol_segments, which works on a whole string at
 * once.
 */
#include "common/channels/agent_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::channels::agent_protocol {
namespace {

const std::string kJson = R"({"protocol":"hm-agent-protocol","kind":"report"})";
const std::string kNotFinal = "hm-agent-protocol envelope must be the final content in the assistant message";

struct Fed {
  std::vector<std::string> shown;
  AgentProtocolFinish finish;
};

Fed feed_all(const std::vector<std::string>& chunks) {
  AgentProtocolFilter filter;
  Fed fed;
  for (const auto& chunk : chunks) fed.shown.push_back(filter.feed_text(chunk));
  fed.finish = filter.finish();
  return fed;
}

using Shown = std::vector<std::string>;
AgentProtocolFinish envelope(std::string json) { return {finish::Envelope{std::move(json)}, {}}; }
AgentProtocolFinish failed(std::string message) { return {finish::Failed{std::move(message)}, {}}; }
// `trailing` is text held back as a possible tag start when the message ended; it belongs to the
// message and still has to be shown.
AgentProtocolFinish none(std::string trailing = {}) { return {finish::NoEnvelope{}, std::move(trailing)}; }

TEST(AgentProtocolFilter, SeparatesTheEnvelopeFromWhatIsShown) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // One entry per chunk, so a chunk that shows nothing stands as an empty string. For "abc<hm"
    // and then "x" the filter shows "abc", holds "<hm", and releases it as "<hmx" once the x rules
    // out a tag.
    Shown shown;
    AgentProtocolFinish finish;
  };
  const Case cases[] = {
      {"text then a whole envelope",
       {"Done. <hm-agent-protocol> " + kJson + " \n</hm-agent-protocol>"},
       {"Done. "},
       envelope(kJson)},
      {"tags cut across three chunks",
       {"Done. <hm-age", "nt-protocol>" + kJson + "</hm-agent-", "protocol>"},
       {"Done. ", "", ""},
       envelope(kJson)},
      {"a held-back tag start that is no tag", {"abc<hm", "x"}, {"abc", "<hmx"}, none()},
      {"a message ending on a possible tag start", {"see <hm-"}, {"see "}, none("<hm-")},
      {"white space after the envelope",
       {"<hm-agent-protocol>{}</hm-agent-protocol>", "\n  ", " "},
       {"", "", ""},
       envelope("{}")},
      {"a word after the envelope",
       {"a<hm-agent-protocol>{}</hm-agent-protocol>", " and more"},
       {"a", " and more"},
       failed(kNotFinal)},
      {"a second envelope",
       {"<hm-agent-protocol>{}</hm-agent-protocol>x<hm-agent-protocol>{}</hm-agent-protocol>y"},
       {"xy"},
       failed(kNotFinal)},
      {"an envelope never closed",
       {"before <hm-agent-protocol>{\"a\":", "1} after"},
       {"before ", ""},
       failed("hm-agent-protocol envelope was opened but not closed")},
      {"nothing at all", {}, {}, none()},
      // "é" is two bytes; the held-back tail starts after it, never inside.
      {"multi-byte text before a partial tag", {"caf\xc3\xa9<hm-agent"}, {"caf\xc3\xa9"}, none("<hm-agent")},
  };
  for (const auto& c : cases) {
    const Fed fed = feed_all(c.chunks);
    EXPECT_EQ(fed.shown, c.shown) << c.name;
    EXPECT_EQ(fed.finish, c.finish) << c.name;
  }
}

TEST(AgentProtocolFilter, FinishLeavesAFreshFilter) {
  AgentProtocolFilter filter;
  filter.feed_text("x <hm-agent-protocol>{}");
  EXPECT_EQ(filter.finish(), failed("hm-agent-protocol envelope was opened but not closed"));
  // The first finish() also cleared the open envelope, so a second one finds nothing, and the text
  // fed next is shown as usual.
  EXPECT_EQ(filter.finish(), none());
  EXPECT_EQ(filter.feed_text("plain"), "plain");
  EXPECT_EQ(filter.finish(), none());
}

TEST(AgentProtocolFilter, AnEnvelopeOverTheLimitIsDroppedButItsEndIsStillFound) {
  AgentProtocolFilter filter;
  EXPECT_EQ(filter.feed_text("ok <hm-agent-protocol>{\"task\":\""), "ok ");
  const std::string block(64 * 1024, 'x');
  // The `<=` makes the total exceed the limit even when it is a multiple of the block. With a
  // limit of two blocks, for example, the loop would feed three.
  for (std::size_t fed = 0; fed <= kMaxEnvelopeBytes; fed += block.size()) EXPECT_EQ(filter.feed_text(block), "");
  // The closing tag straddles two chunks after the limit was passed.
  EXPECT_EQ(filter.feed_text("\"}</hm-agent"), "");
  EXPECT_EQ(filter.feed_text("-protocol>  "), "");
  EXPECT_EQ(filter.finish(), failed("hm-agent-protocol envelope is too large"));

  // The same filter is used again after its finish(). This envelope is never closed, yet its size
  // is what gets reported.
  filter.feed_text("<hm-agent-protocol>");
  for (std::size_t fed = 0; fed <= kMaxEnvelopeBytes; fed += block.size()) filter.feed_text(block);
  EXPECT_EQ(filter.finish(), failed("hm-agent-protocol envelope is too large"));
}

TEST(StripProtocolSegments, DropsEveryEnvelopeAndAnUnterminatedTail) {
  // Only the tagged parts are cut out. The spaces on both sides of the first envelope remain,
  // which gives the double space in the result.
  EXPECT_EQ(strip_protocol_segments("one <hm-agent-protocol>{}</hm-agent-protocol> two <hm-agent-protocol>{ rest"),
            "one  two ");
  EXPECT_EQ(strip_protocol_segments("plain"), "plain");
  EXPECT_EQ(strip_protocol_segments(""), "");
}

}  // namespace

}  // namespace common::channels::agent_protocol
