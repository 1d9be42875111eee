#include "common/channels/bridge_handler/host_assignment.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::Json;
using common::channels::bridge_handler::HostAssignment;
using common::channels::bridge_handler::HostProtocolOwner;

HostAssignment::Parsed invalid(std::string message) { return HostAssignment::Invalid{std::move(message)}; }

TEST(HostAssignmentParse, ReadsAssignmentsAndNamesWhatIsWrong) {
  const std::string full =
      R"({"protocol":"hm-agent-protocol","kind":"assignment","to_agent_id":" sa_1 ","task":"Fix it","turn_id":"mat_1","extra":1})";
  EXPECT_EQ(HostAssignment::parse(full),
            HostAssignment::Parsed(HostAssignment{" sa_1 ", "Fix it", Json::parse(full, nullptr, true, false)}));

  const std::string no_task = R"({"protocol":"hm-agent-protocol","kind":"assignment","to_agent_id":"sa_1"})";
  EXPECT_EQ(HostAssignment::parse(no_task),
            HostAssignment::Parsed(HostAssignment{"sa_1", "", Json::parse(no_task, nullptr, true, false)}));

  const std::pair<std::string, HostAssignment::Parsed> cases[] = {
      {R"({"protocol":"hm-agent-protocol","kind":"report"})", HostAssignment::OtherKind{}},
      {R"({"protocol":"other","kind":"assignment"})",
       invalid("protocol field expected `hm-agent-protocol`, got `other`")},
      {R"({"kind":"assignment"})", invalid("hm-agent-protocol payload missing string field `protocol`")},
      {R"({"protocol":"hm-agent-protocol"})", invalid("hm-agent-protocol payload missing string field `kind`")},
      {R"({"protocol":"hm-agent-protocol","kind":"assignment","to_agent_id":7})",
       invalid("hm-agent-protocol payload missing string field `to_agent_id`")},
      {R"({"protocol":"hm-agent-protocol","kind":"assignment","to_agent_id":"   "})",
       invalid("assignment field `to_agent_id` must not be empty")},
      {R"([1,2])", invalid("hm-agent-protocol payload must be a JSON object")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(HostAssignment::parse(text), expected) << text;

  const auto broken = HostAssignment::parse("{not json");
  ASSERT_TRUE(std::holds_alternative<HostAssignment::Invalid>(broken));
  EXPECT_TRUE(std::get<HostAssignment::Invalid>(broken).message.starts_with("invalid hm-agent-protocol JSON: "));
}

TEST(HostProtocolOwner, CopiesShareOneFilterAndTheLastSessionIdOutlivesAMessage) {
  const HostProtocolOwner owner;
  const HostProtocolOwner copy = owner;
  EXPECT_EQ(owner.finish().first, std::nullopt);
  EXPECT_EQ(owner.feed("s-1", "hi <hm-agent-"), "hi ");
  EXPECT_EQ(copy.feed("s-2", "protocol>{\"a\":1}</hm-agent-protocol>"), "");
  auto [session, end] = owner.finish();
  EXPECT_EQ(session, "s-2");
  EXPECT_EQ(end.outcome, common::channels::agent_protocol::FinishOutcome(
                             common::channels::agent_protocol::finish::Envelope{"{\"a\":1}"}));
  EXPECT_EQ(copy.finish().first, "s-2");
}

}  // namespace
