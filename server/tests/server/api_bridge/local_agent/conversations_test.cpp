// The local agent API's kept conversations under mock time: response chains,
// one turn at a time with the newest request winning, and the sweeper's
// evictions and agent stops.

#include "server/web_server/api_bridge/local_agent/conversations.hpp"

#include "server/web_server/api_bridge/local_agent/turn.hpp"
#include "support/mock_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace server::web_server::api_bridge::local_agent {
namespace {

using namespace std::chrono_literals;
using Lookup = ConversationRegistry::Lookup;

// The admission is a local of this coroutine, so it is released when the coroutine ends. The
// conversation is then idle again, with its last use at the current mock time, which is what the
// eviction tests order by.
boost::asio::awaitable<void> touch(std::shared_ptr<Conversation> conversation) {
  auto admitted = co_await conversation->begin_turn();
  (void)admitted;
}

// Moves the admission into an optional that the caller owns, so a test decides when the turn ends
// by calling reset(). Until then the conversation stays busy.
boost::asio::awaitable<std::optional<Admission>> admit(std::shared_ptr<Conversation> conversation) {
  auto admitted = co_await conversation->begin_turn();
  std::optional<Admission> out(std::move(admitted));
  co_return out;
}

// Drives a bare registry with no web service around it. Tests resolve conversations, start turns
// through touch or admit, move the mock clock, and then ask the registry what it still holds.
// Agents here are only markers in the conversation's state; no process runs.
class LocalAgentConversations : public testing::Test {
 protected:
  // Agent and workspace are fixed, so two calls name the same conversation exactly when key and
  // profile agree.
  std::shared_ptr<Conversation> keyed(const std::string& key, const std::string& profile = "p") {
    return registry_.resolve_keyed(key, "claude", profile, "/w");
  }
  // The null first member stands where a real agent would be. That is enough here, because the
  // tests only ask whether the state has an agent.
  void keep_agent(Conversation& conversation) {
    conversation.set_agent(AgentGeneration{nullptr, TurnEventForwarder::create()});
  }
  // Takes the conversation's lock before it reads the state and holds it until the answer is
  // computed.
  bool has_agent(Conversation& conversation) {
    auto locked = conversation.lock();
    return conversation.state().agent.has_value();
  }

  // Declared before the registry, so mock time is in place before the registry is built and
  // outlasts it.
  hm_test::MockTime time_;
  ConversationRegistry registry_;
};

TEST_F(LocalAgentConversations, KeysNameAgentProfileWorkspaceAndKey) {
  auto a = keyed("k1");
  EXPECT_EQ(keyed("k1"), a);
  EXPECT_NE(keyed("k1", "other"), a);
  // Same key, agent and profile, but another workspace: still a separate conversation.
  EXPECT_NE(registry_.resolve_keyed("k1", "claude", "p", "/elsewhere"), a);
  EXPECT_EQ(a->route.channel_kind, "api");
  // The chat id is computed from the conversation's full key, so it can be worked out again from
  // the same parts.
  EXPECT_EQ(a->route.chat_id, "conv_" + std::to_string(stable_hash(a->key)));
  // Four resolves leave three entries: k1 with p, k1 with other, and k1 in /elsewhere. The
  // repeated k1 added nothing.
  EXPECT_EQ(registry_.size(), 3u);
}

TEST_F(LocalAgentConversations, OnlyTheLatestResponseOfAChainContinuesIt) {
  auto chain = registry_.create_for_response("claude", "p", "/w", "resp_a");
  // Its first turn has not recorded the id yet.
  EXPECT_EQ(registry_.lookup_response("resp_a").first, Lookup::Superseded);
  // Recording the id is what makes the chain reachable: the same lookup gave Superseded just
  // before and now gives Found.
  registry_.advance_response_id(*chain, "resp_a");
  EXPECT_EQ(registry_.lookup_response("resp_a"), std::pair(Lookup::Found, chain));
  registry_.advance_response_id(*chain, "resp_b");
  // Advancing to resp_b drops resp_a altogether, so the old id now looks like one that never
  // existed and not like a superseded one.
  EXPECT_EQ(registry_.lookup_response("resp_a").first, Lookup::NotFound);
  EXPECT_EQ(registry_.lookup_response("resp_b").first, Lookup::Found);
  EXPECT_EQ(registry_.lookup_response("resp_never").first, Lookup::NotFound);
}

TEST_F(LocalAgentConversations, FingerprintsAgreeWithinARun) {
  using hm_ai_api_bridge::universal::model::ContentBlock;
  using hm_ai_api_bridge::universal::model::block::Text;
  const std::vector<ContentBlock> one = {Text{"be brief"}};
  const std::vector<ContentBlock> same = {Text{"be brief"}};
  const std::vector<ContentBlock> other = {Text{"be long"}};
  // The vectors are separate objects with equal text, so the fingerprint must come from the
  // content and not from addresses.
  EXPECT_EQ(instructions_fingerprint(one), instructions_fingerprint(same));
  EXPECT_NE(instructions_fingerprint(one), instructions_fingerprint(other));
  EXPECT_NE(stable_hash(""), stable_hash("a"));
  // The byte 0xff never occurs in valid UTF-8; the hash has to take arbitrary bytes and still
  // agree with itself.
  EXPECT_EQ(stable_hash("a\xff"), stable_hash("a\xff"));
  auto c = keyed("k");
  EXPECT_FALSE(c->instructions_changed(1)) << "nothing stored yet";
  c->set_instructions_fingerprint(1);
  EXPECT_FALSE(c->instructions_changed(1));
  // With 1 stored, only a different value counts as a change. Before anything was stored, even 1
  // was no change.
  EXPECT_TRUE(c->instructions_changed(2));
}

TEST_F(LocalAgentConversations, ANewerRequestDisplacesTheRunningTurn) {
  auto c = keyed("k");
  auto first = time_.run(admit(c));
  ASSERT_TRUE(first);
  // Started and not run to its end, because this admission cannot complete while the first one is
  // held.
  auto second = time_.start(admit(c));
  // Lets the second request get as far as its wait, which is the point where it asks the first
  // turn to give way.
  time_.run_until_idle();
  EXPECT_TRUE(first->displaced.requested()) << "the running turn is told";
  EXPECT_NE(second.wait_for(0s), std::future_status::ready) << "admitted only once the first has ended";
  // Ends the first turn; only this lets the waiting request in.
  first.reset();
  time_.run_until_idle();
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  auto admitted = second.get();
  EXPECT_FALSE(admitted->displaced.requested());
  // Busy now stands for the second turn. Releasing its admission below is what makes the
  // conversation idle.
  EXPECT_TRUE(c->busy());
  admitted.reset();
  EXPECT_FALSE(c->busy());
}

TEST_F(LocalAgentConversations, ATurnDeafToDisplacementIsResetAfter35Seconds) {
  auto c = keyed("k");
  keep_agent(*c);
  c->set_session_id("s1");
  auto first = time_.run(admit(c));
  auto second = time_.start(admit(c));
  time_.run_until_idle();  // it waits from now on
  // One second short of the limit: at 34 s the second request still waits, and the next 1 s brings
  // it to 35 s and lets it in although the first admission was never released.
  time_.advance(34s);
  EXPECT_NE(second.wait_for(0s), std::future_status::ready);
  time_.advance(1s);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  auto admitted = second.get();
  EXPECT_FALSE(has_agent(*c)) << "the agent went with the reset";
  EXPECT_EQ(c->session_id(), "s1") << "the session is restored by the next agent";
  // The old turn ends late and leaves the new turn's marker alone.
  first.reset();
  // Releasing the displaced admission must not clear the busy mark, which belongs to the second
  // turn by now.
  EXPECT_TRUE(c->busy());
  admitted.reset();
  EXPECT_FALSE(c->busy());
}

TEST_F(LocalAgentConversations, TheSweeperEvictsBeyond32AndAfterTwoHours) {
  std::vector<std::shared_ptr<Conversation>> all;
  // One conversation more than the bound of 32, each used one second after the one before, so k0
  // is the one used longest ago. None is swept inside the loop.
  for (int i = 0; i < 33; ++i) {
    all.push_back(keyed("k" + std::to_string(i)));
    time_.run(touch(all.back()));
    time_.advance(1s);
  }
  // k0 was last used 33 + 60 = 93 s ago at this sweep, far below two hours, so only the count can
  // be the reason for its eviction.
  time_.advance(60s);
  time_.run(registry_.sweep(common::Clock::now()));
  EXPECT_EQ(registry_.size(), 32u);
  EXPECT_FALSE(registry_.holds(all[0]->key)) << "the one used longest ago";
  EXPECT_TRUE(registry_.holds(all[1]->key));

  auto chained = registry_.create_for_response("claude", "p", "/w", "resp_x");
  registry_.advance_response_id(*chained, "resp_x");
  time_.run(touch(chained));
  const auto used = common::Clock::now();
  // The sweep takes the time as an argument, so the clock need not move. At 7199 s the chain stays
  // and at 7200 s it goes: the two-hour limit itself already counts as expired.
  time_.run(registry_.sweep(used + 7199s));
  EXPECT_TRUE(registry_.holds(chained->key));
  time_.run(registry_.sweep(used + 7200s));
  EXPECT_FALSE(registry_.holds(chained->key));
  EXPECT_EQ(registry_.lookup_response("resp_x").first, Lookup::NotFound);
}

// Between two sweeps a burst of new conversations cannot keep more than 32:
// each one past the bound evicts the idle one used longest ago, and its agent
// is stopped; busy conversations are never taken, and a chain's id goes too.
TEST_F(LocalAgentConversations, ABurstPast32EvictsTheLongestIdleAtAdmission) {
  std::vector<std::shared_ptr<Conversation>> all;
  for (int i = 0; i < 32; ++i) {
    // The second conversation is a response chain, so that its eviction also shows what happens to
    // a recorded response id.
    all.push_back(i == 1 ? registry_.create_for_response("claude", "p", "/w", "resp_1")
                         : keyed("k" + std::to_string(i)));
    keep_agent(*all.back());
    time_.run(touch(all.back()));
    time_.advance(1s);
  }
  // Recorded before the burst, so the NotFound further down comes from the eviction and not from
  // an id that was never set.
  registry_.advance_response_id(*all[1], "resp_1");
  auto running = time_.run(admit(all[0]));  // the oldest, but busy

  // This is the 33rd conversation. With all[0] busy, all[1] is the idle one used longest ago, and
  // it is gone as soon as the call returns, without a sweep.
  auto newcomer = keyed("new");
  EXPECT_EQ(registry_.size(), 32u);
  EXPECT_TRUE(registry_.holds(all[0]->key)) << "busy";
  EXPECT_FALSE(registry_.holds(all[1]->key)) << "the idle one used longest ago";
  EXPECT_EQ(registry_.lookup_response("resp_1").first, Lookup::NotFound);
  EXPECT_TRUE(has_agent(*all[1])) << "stopped only by stop_evicted";
  // Eviction only takes the conversation out of the registry. Its agent is stopped in this
  // separate awaited step, which leaves the agents of kept conversations such as all[2] running.
  time_.run(registry_.stop_evicted());
  EXPECT_FALSE(has_agent(*all[1]));
  EXPECT_TRUE(has_agent(*all[2]));

  EXPECT_EQ(keyed("new"), newcomer) << "a known key is no admission";
  EXPECT_EQ(registry_.size(), 32u);
  // Creating a chain is an admission like a new key. With all[0] busy and all[1] gone, all[2] is
  // next in line.
  registry_.create_for_response("claude", "p", "/w", "resp_2");
  EXPECT_EQ(registry_.size(), 32u);
  EXPECT_FALSE(registry_.holds(all[2]->key));
}

TEST_F(LocalAgentConversations, IdleAgentsStopAndBusyConversationsAreLeftAlone) {
  auto idle = keyed("idle");
  auto busy = keyed("busy");
  keep_agent(*idle);
  keep_agent(*busy);
  idle->set_session_id("s");
  time_.run(touch(idle));
  auto running = time_.run(admit(busy));
  // The mock clock has not moved since the touch, so this is also the time the idle conversation
  // was last used: 299 s keeps its agent and 300 s stops it.
  const auto now = common::Clock::now();
  time_.run(registry_.sweep(now + 299s));
  EXPECT_TRUE(has_agent(*idle));
  time_.run(registry_.sweep(now + 300s));
  EXPECT_FALSE(has_agent(*idle));
  EXPECT_TRUE(registry_.holds(idle->key)) << "it stays, with its session";
  EXPECT_EQ(idle->session_id(), "s");
  // 10000 s is past both the 300 s agent limit and the 7200 s conversation limit, so only the held
  // admission keeps this conversation and its agent.
  time_.run(registry_.sweep(now + 10000s));
  EXPECT_TRUE(registry_.holds(busy->key));
  EXPECT_TRUE(has_agent(*busy));
}

}  // namespace
}  // namespace server::web_server::api_bridge::local_agent
