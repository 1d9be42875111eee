/*
 * Exercises the delivery of chat outputs to sockets, where a socket is just a queue registered for
 * a route. Tests send outputs through a manager, whose owner runs in a task group, through a
 * plug-in runtime that sends without suspending, or straight into the state object. They then read
 * the queues, often up to an end marker sent last, and compare what arrived and in which order.
 * Covered are replay to late joiners, user messages held for a session, connection ids, pace
 * counts, and the errors that follow a closed queue or a stopped owner.
 */
#include "common/channels/transport_websocket.hpp"

#include "common/logging.hpp"
#include "common/task_group.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

namespace common::channels::transport_websocket {
namespace {

namespace asio = boost::asio;
namespace out = common::channels::types::output;
using common::Json;

const RouteKey kRoute = RouteKey::make("web", "chat-1");
// Text of the marker that ends a read; no ordinary text in a test may equal it, or until_end would
// stop early.
constexpr const char* kEnd = "--end--";

// One socket's view: its queue, and everything it got up to the end marker.
struct Socket {
  // The first half is the sender given to register_connection, the second the end the test reads.
  // The Socket keeps a sender of its own, so a read ends by the marker and does not rely on the
  // manager dropping its sender.
  std::pair<ConnectionSender, ConnectionReceiver> queue = common::sync::channel<SharedOutput>();

  // Takes the marker out of the queue without returning it, so a second call carries on behind it.
  // That allows one queue to be checked in stages, with one marker for each stage.
  asio::awaitable<std::vector<ChannelOutput>> until_end() {
    std::vector<ChannelOutput> got;
    for (;;) {
      auto next = co_await queue.second.recv();
      if (!next) co_return got;
      if (auto* text = std::get_if<out::SystemText>(next->get()); text && text->text == kEnd) co_return got;
      got.push_back(**next);
    }
  }
  // Puts an output into this queue directly, past the manager. It is how a test ends the read of a
  // socket that the manager is not supposed to reach.
  void send(ChannelOutput output) const { queue.first.send(std::make_shared<const ChannelOutput>(std::move(output))); }
};

ChannelOutput end_marker(const RouteKey& route = kRoute) { return out::SystemText{route, kEnd, std::nullopt}; }
// `tool` tells two requests with the same id apart, since `describe` shows the id alone.
ChannelOutput permission(const std::string& id, const std::string& tool = "edit") {
  return out::PermissionRequest{kRoute, id, std::nullopt, Json{{"toolCall", tool}}};
}
ChannelOutput turn(bool active) { return out::TurnStatus{kRoute, active}; }
ChannelOutput text(const std::string& t) { return out::SystemText{kRoute, t, std::nullopt}; }

// Short names make whole sequences comparable and readable in a failure. An echo is read from the
// session id and the text inside the payload, so a raw payload must have both; kinds not listed
// become "other".
std::string describe(const ChannelOutput& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, out::SystemText>) return "text:" + v.text;
        if constexpr (std::is_same_v<T, out::PermissionRequest>) return "permission:" + v.request_id;
        if constexpr (std::is_same_v<T, out::TurnStatus>) return v.active ? "turn:true" : "turn:false";
        if constexpr (std::is_same_v<T, out::SessionReady>) return "ready:" + v.session_id;
        if constexpr (std::is_same_v<T, out::RawAcp>) {
          return "echo:" + v.payload["sessionId"].template get<std::string>() + ":" +
                 v.payload["update"]["content"]["text"].template get<std::string>();
        }
        return "other";
      },
      o);
}

std::vector<std::string> describe(const std::vector<ChannelOutput>& outputs) {
  std::vector<std::string> names;
  for (const auto& o : outputs) names.push_back(describe(o));
  return names;
}

// Runs `body` with a manager whose owner lives in a task group of its own.
void with_manager(const std::function<asio::awaitable<void>(WebChannelManager&)>& body) {
  // run_async returns after the coroutine is done, so bodies and locals captured by reference stay
  // valid throughout.
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup tasks(executor, "web-channel");
    {
      auto manager = WebChannelManager::create(tasks);
      co_await body(manager);
    }
    // Nothing stops the group here: the owner's task ends by itself once the manager is gone. The
    // manager therefore has to be destroyed by the closing brace before this wait, or the wait
    // would not end.
    co_await tasks.wait_empty();
  }());
}

Json block(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }

TEST(WebChannelFanOut, EveryConnectionGetsTheRoutesOutputsInSendingOrder) {
  with_manager([](WebChannelManager& manager) -> asio::awaitable<void> {
    Socket a, b, elsewhere;
    {
      // Each registration is awaited to its end before the next step, so the sockets are
      // subscribed by the time the first output is sent.
      auto op = manager.register_connection(kRoute, "a", a.queue.first);
      co_await std::move(op);
    }
    {
      auto op = manager.register_connection(kRoute, "b", b.queue.first);
      co_await std::move(op);
    }
    {
      // The chat id is the same and only the channel differs, so this shows that the whole route
      // key decides who gets an output.
      auto op = manager.register_connection(RouteKey::make("tui", "chat-1"), "c", elsewhere.queue.first);
      co_await std::move(op);
    }
    {
      WebSocketPluginRuntime runtime("web", manager);
      // These sends do not suspend, so all of them are queued before a socket is read. The marker
      // takes the same path and thus arrives behind them.
      for (const char* t : {"one", "two", "three"}) EXPECT_TRUE(runtime.send_output_now(text(t)).ok());
      EXPECT_TRUE(runtime.send_output_now(end_marker()).ok());
    }
    const std::vector<std::string> expected{"text:one", "text:two", "text:three"};
    auto got_a = co_await a.until_end();
    auto got_b = co_await b.until_end();
    EXPECT_EQ(describe(got_a), expected);
    EXPECT_EQ(describe(got_b), expected);
    // Nothing for another route reached "c".
    elsewhere.send(end_marker());
    // The manager's marker went to the other route, so this socket got its own, and an empty
    // result means that nothing came before it.
    EXPECT_TRUE((co_await elsewhere.until_end()).empty());
  });
}

TEST(WebChannelReplay, LateJoinerGetsPendingRequestsThenTurnFlagThenLiveOutput) {
  with_manager([](WebChannelManager& manager) -> asio::awaitable<void> {
    // This and the next three outputs are sent while nobody is connected. The turn flag and the
    // two requests are remembered for the route; the plain text is not.
    co_await manager.dispatch_output(turn(true));
    {
      auto op = manager.dispatch_output(permission("r1"));
      co_await std::move(op);
    }
    {
      auto op = manager.dispatch_output(permission("r2"));
      co_await std::move(op);
    }
    {
      auto op = manager.dispatch_output(text("before"));
      co_await std::move(op);
    }

    Socket late;
    {
      auto op = manager.register_connection(kRoute, "late", late.queue.first);
      co_await std::move(op);
    }
    {
      auto op = manager.dispatch_output(text("live"));
      co_await std::move(op);
    }
    co_await manager.dispatch_output(end_marker());
    auto got = describe(co_await late.until_end());
    // Two requests, the turn flag and "live" make four; "before" is gone. The check is an EXPECT
    // followed by co_return because the ASSERT macros contain a plain return, which a coroutine
    // must not have.
    EXPECT_EQ(got.size(), 4u);
    if (got.size() != 4u) co_return;
    // The pending requests come ahead of the flag, but their order among themselves is not fixed,
    // hence the set.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2),
              (std::set<std::string>{"permission:r1", "permission:r2"}));
    EXPECT_EQ(got[2], std::string("turn:true"));
    EXPECT_EQ(got[3], std::string("text:live"));

    // The end of the turn takes the requests with it.
    co_await manager.dispatch_output(turn(false));
    Socket newcomer;
    {
      auto op = manager.register_connection(kRoute, "new", newcomer.queue.first);
      co_await std::move(op);
    }
    co_await manager.dispatch_output(end_marker());
    {
      auto seen = describe(co_await newcomer.until_end());
      // The flag is replayed even when it is false, as this route has had a turn. The requests r1
      // and r2 were dropped when that turn ended.
      EXPECT_EQ(seen, std::vector<std::string>{"turn:false"});
    }
    {
      auto op = manager.clear_pending_permission(kRoute, "r1");
      auto got = co_await std::move(op);
      // The result says whether a request was there to clear; the end of the turn has already
      // removed it.
      EXPECT_FALSE(got);
    }
    {
      auto op = manager.clear_pending_permission(kRoute, "r2");
      auto got = co_await std::move(op);
      EXPECT_FALSE(got);
    }
    EXPECT_FALSE(co_await manager.route_is_active(kRoute));
  });
}

TEST(WebChannelReplay, SameRequestIdTwiceKeepsTheLaterAndAClearedOneIsNotReplayed) {
  with_manager([](WebChannelManager& manager) -> asio::awaitable<void> {
    {
      auto op = manager.dispatch_output(permission("r1", "old"));
      co_await std::move(op);
    }
    {
      // The same route and id again: this replaces the stored request, so a later joiner sees
      // "new" and not both.
      auto op = manager.dispatch_output(permission("r1", "new"));
      co_await std::move(op);
    }
    {
      auto op = manager.dispatch_output(permission("r2"));
      co_await std::move(op);
    }
    {
      auto op = manager.clear_pending_permission(kRoute, "r2");
      auto got = co_await std::move(op);
      // The first clear finds r2 and the second, below, does not, so a caller can tell whether it
      // was the one that settled the request.
      EXPECT_TRUE(got);
    }
    {
      auto op = manager.clear_pending_permission(kRoute, "r2");
      auto got = co_await std::move(op);
      EXPECT_FALSE(got);
    }
    Socket s;
    {
      auto op = manager.register_connection(kRoute, "s", s.queue.first);
      co_await std::move(op);
    }
    co_await manager.dispatch_output(end_marker());
    auto got = co_await s.until_end();
    // One output in all: r1 once, r2 not at all, and no turn flag because this route has had no
    // turn status.
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1u) co_return;
    EXPECT_EQ(std::get<out::PermissionRequest>(got[0]).request["toolCall"].get<std::string>(), std::string("new"));
  });
}

TEST(WebChannelHeldMessages, HeldUntilTheNextSessionThenEchoedAfterItWithTheNewSession) {
  with_manager([](WebChannelManager& manager) -> asio::awaitable<void> {
    Socket a, b;
    {
      auto op = manager.register_connection(kRoute, "a", a.queue.first);
      co_await std::move(op);
    }
    {
      auto op = manager.register_connection(kRoute, "b", b.queue.first);
      co_await std::move(op);
    }
    {
      // The agent has to be known before the session arrives, since a session is bound to a route
      // together with its agent.
      auto op = manager.set_route_agent(kRoute, "claude");
      co_await std::move(op);
    }
    {
      auto op = manager.dispatch_output(out::SessionReady{kRoute, "s1", std::nullopt});
      co_await std::move(op);
    }
    {
      auto bound = co_await manager.route_session_id(kRoute);
      EXPECT_EQ(bound, std::optional<std::string>("s1"));
    }

    std::vector<Json> two{block("x"), block("y")};
    {
      // The last argument holds the message for the next session although s1 is bound. With false,
      // as for m2 further down, it is echoed at once under the current session.
      auto op = manager.record_user_message(kRoute, "m1", two, true);
      co_await std::move(op);
    }
    {
      // A message without blocks has nothing to echo, so it leaves no trace in the expected list.
      auto op = manager.record_user_message(kRoute, "m0", {}, true);
      co_await std::move(op);
    }
    // Closes the first stage: up to here the sockets may have received "ready:s1" and nothing
    // else, which proves that m1 was held.
    co_await manager.dispatch_output(end_marker());
    {
      // Releases the held messages. The new session is announced first and the echoes follow, so a
      // client knows s2 before it gets updates for it.
      auto op = manager.dispatch_output(out::SessionReady{kRoute, "s2", std::nullopt});
      co_await std::move(op);
    }
    std::vector<Json> one{block("z")};
    {
      auto op = manager.record_user_message(kRoute, "m2", one, false);
      co_await std::move(op);
    }
    co_await manager.dispatch_output(end_marker());

    // m1 gives one echo for each of its two blocks, x and y, under s2 and not under the s1 that
    // was bound when it was recorded. m0 gives none, and m2 gives z.
    const std::vector<std::string> expected{"ready:s2", "echo:s2:x", "echo:s2:y", "echo:s2:z"};
    Socket* sockets[] = {&a, &b};
    // Both sockets must see the same: an echo goes to every connection of the route, whichever one
    // the message came from.
    for (Socket* s : sockets) {
      {
        auto seen = describe(co_await s->until_end());
        EXPECT_EQ(seen, std::vector<std::string>{"ready:s1"});
      }
      {
        auto seen = describe(co_await s->until_end());
        EXPECT_EQ(seen, expected);
      }
    }
    {
      // The lookup needs agent and session together; the same session id under "codex" finds no
      // route.
      auto op = manager.route_for_session("claude", "s2");
      auto got = co_await std::move(op);
      EXPECT_EQ(got, std::optional<RouteKey>(kRoute));
    }
    {
      auto op = manager.route_for_session("codex", "s2");
      auto got = co_await std::move(op);
      EXPECT_FALSE(got);
    }

    co_await manager.dispatch_output(turn(true));
    {
      auto op = manager.session_is_active("claude", "s2");
      auto got = co_await std::move(op);
      EXPECT_TRUE(got);
    }
    // Forgets the session binding and the turn flag but leaves the connections alone, so the text
    // sent afterwards still reaches the sockets.
    co_await manager.forget_route(kRoute);
    EXPECT_FALSE(co_await manager.route_session_id(kRoute));
    EXPECT_FALSE(co_await manager.route_is_active(kRoute));
    {
      auto op = manager.session_is_active("claude", "s2");
      auto got = co_await std::move(op);
      EXPECT_FALSE(got);
    }
    {
      auto op = manager.dispatch_output(text("still here"));
      co_await std::move(op);
    }
    co_await manager.dispatch_output(end_marker());
    {
      // "turn:true" was queued before the route was forgotten. Forgetting sends no "turn:false" of
      // its own, so a client hears nothing of it.
      auto seen = describe(co_await a.until_end());
      EXPECT_EQ(seen, (std::vector<std::string>{"turn:true", "text:still here"}));
    }
  });
}

TEST(WebChannelHeldMessages, SessionWithoutAgentKeepsTheBindingButFlushesWithItsOwnSession) {
  with_manager([](WebChannelManager& manager) -> asio::awaitable<void> {
    Socket s;
    {
      auto op = manager.register_connection(kRoute, "s", s.queue.first);
      co_await std::move(op);
    }
    std::vector<Json> one{block("x")};
    {
      auto op = manager.record_user_message(kRoute, "m1", one, false);  // no session yet: held
      co_await std::move(op);
    }
    {
      // No agent was set for this route, unlike in the test above, yet the held message is still
      // released under the session named in this output.
      auto op = manager.dispatch_output(out::SessionReady{kRoute, "s9", std::nullopt});
      co_await std::move(op);
    }
    co_await manager.dispatch_output(end_marker());
    {
      auto seen = describe(co_await s.until_end());
      EXPECT_EQ(seen, (std::vector<std::string>{"ready:s9", "echo:s9:x"}));
    }
    // Without an agent the session was used for the echo but not bound, so the route still counts
    // as having none.
    EXPECT_FALSE(co_await manager.route_has_session(kRoute));
  });
}

TEST(WebChannelConnections, ReRegisteringOneIdKeepsOneSubscriptionThroughTheNewerQueue) {
  with_manager([](WebChannelManager& manager) -> asio::awaitable<void> {
    Socket first, second;
    {
      auto op = manager.register_connection(kRoute, "same", first.queue.first);
      co_await std::move(op);
    }
    {
      // The same connection id with another queue: the newer queue takes the place of the older,
      // so "once" is delivered one time and to `second`.
      auto op = manager.register_connection(kRoute, "same", second.queue.first);
      co_await std::move(op);
    }
    {
      auto op = manager.dispatch_output(text("once"));
      co_await std::move(op);
    }
    co_await manager.dispatch_output(end_marker());
    {
      auto seen = describe(co_await second.until_end());
      EXPECT_EQ(seen, std::vector<std::string>{"text:once"});
    }
    // The manager no longer sends to this queue, so the marker is put in by hand; without it the
    // read would have nothing to end on.
    first.send(end_marker());
    EXPECT_TRUE((co_await first.until_end()).empty());

    {
      // An id that is not registered is ignored, and the existing subscription must survive it.
      auto op = manager.unregister_connection(kRoute, "unknown");
      co_await std::move(op);
    }
    EXPECT_TRUE(co_await manager.route_has_connections(kRoute));
    {
      auto op = manager.unregister_connection(kRoute, "same");
      co_await std::move(op);
    }
    EXPECT_FALSE(co_await manager.route_has_connections(kRoute));
  });
}

TEST(WebChannelConnections, AGoneSocketStillCountsAsSubscriber) {
  hm_test::LogCapture log("common::channels::transport_websocket");
  with_manager([](WebChannelManager& manager) -> asio::awaitable<void> {
    {
      // Goes out of scope with its receiver while its registration stays, like a socket that
      // vanished without being unregistered.
      Socket gone;
      {
        auto op = manager.register_connection(kRoute, "gone", gone.queue.first);
        co_await std::move(op);
      }
    }
    {
      // Sending to the vanished socket must not throw; an exception here would leave the test
      // body.
      auto op = manager.dispatch_output(text("lost"));
      co_await std::move(op);
    }
  });
  // The count in the log is that of registrations, not of queues that still have a reader. The log
  // is checked after with_manager has returned, when the owner has finished its work.
  EXPECT_TRUE(log.contains("[WebChannelManager] dispatch_output route=web:chat-1 subscribers=1")) << log.text();
}

// A paced reply counts once for each socket that holds it: the reply's own
// count ends with its hand-over, each socket's when it lets go of its copy
// (having written it) or lets go of the count alone (not reading).
TEST(WebChannelPace, EachSocketHoldsAPacedReplyUntilItLetsGoOfItOrOfItsCount) {
  common::sync::Pace pace(16);
  const auto paced_reply = [&](const RouteKey& route, const std::string& session) {
    out::ThreadReply reply{route, {"wsp", "wt_1", {"claude", std::nullopt, session}, {Json{{"sessionId", session}}}}};
    // A hold counts in `pace` for as long as something owns it. Copies of the reply share this one
    // through the pointer, so a count that rises with each socket means that the sockets get holds
    // of their own.
    reply.paced.hold = std::make_shared<common::sync::PaceHold>(pace.hold());
    return reply;
  };
  WebChannelState state;
  Socket first, second;
  state.register_connection(kRoute, "first", first.queue.first);
  state.register_connection(kRoute, "second", second.queue.first);
  // Stays alive to the end of the test, which is why the count does not fall below 1 from here on.
  const out::ThreadReply sent = paced_reply(kRoute, "s1");
  EXPECT_EQ(pace.held(), 1u);
  // Works on the state without an owner task, so the counts can be read right after the call.
  state.dispatch_output(sent);
  EXPECT_EQ(pace.held(), 3u) << "the reply here and one for each socket";

  auto got_first = first.queue.second.take_ready(8);
  auto got_second = second.queue.second.take_ready(8);
  ASSERT_EQ(got_first.size(), 1u);
  ASSERT_EQ(got_second.size(), 1u);
  EXPECT_EQ(*got_first[0], ChannelOutput(sent));
  EXPECT_TRUE(holds_pace(got_first[0]));
  // Gives up the first socket's count, 3 to 2, and keeps the output. The output still equals
  // `sent` afterwards, so the comparison takes no notice of the hold.
  let_go_of_pace(got_first[0]);
  EXPECT_FALSE(holds_pace(got_first[0]));
  EXPECT_EQ(*got_first[0], ChannelOutput(sent)) << "the output stays";
  // The other way to let go: dropping the output itself takes the count from 2 to 1.
  got_second.clear();
  EXPECT_EQ(pace.held(), 1u);
  // This output gave up its count earlier, so dropping it must not lower the number a second time.
  got_first.clear();
  EXPECT_EQ(pace.held(), 1u) << "only the test's own copy is left";

  // Nobody listens: nothing holds the reply after its hand-over. Unpaced
  // outputs hold nothing either.
  state.dispatch_output(paced_reply(RouteKey::make("web", "nobody"), "s2"));
  // The temporary reply raised the count to 2 while it was handed over, and its hold ended with
  // that statement as no socket took a copy.
  EXPECT_EQ(pace.held(), 1u);
  state.dispatch_output(text("plain"));
  auto plain = first.queue.second.take_ready(8);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(holds_pace(plain[0]));
  // Letting go of an output that holds nothing is allowed and leaves it unchanged, so callers need
  // not ask first.
  let_go_of_pace(plain[0]);
  EXPECT_EQ(describe(*plain[0]), "text:plain");
}

TEST(WebSocketRuntime, ClosedQueueFailsWithTheDeliveryText) {
  hm_test::LogCapture log("common::channels::transport_websocket");
  auto [tx, rx] = WebChannelManager::sender();
  // Closing the reading end before the send makes the failure certain. It comes back as a result
  // and is not thrown.
  rx.close();
  WebSocketPluginRuntime runtime("tui", tx);
  auto result = runtime.send_output_now(text("x"));
  ASSERT_FALSE(result.ok());
  EXPECT_STREQ(result.error().what(), "failed to deliver websocket output: channel closed");
  EXPECT_TRUE(log.contains("[tui] failed to deliver websocket output: channel closed")) << log.text();
  // Everything queued behind it fails alike: said once, not once each.
  common::logging::get("common::channels::transport_websocket")->set_level(spdlog::level::info);
  // The captured level is now info, and the line of the first failure is already in the log. The
  // total of one below therefore means that this second failure wrote no further line at info or
  // above, although its caller gets the same error.
  auto again = runtime.send_output_now(text("y"));
  EXPECT_STREQ(again.error().what(), "failed to deliver websocket output: channel closed");
  auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("channel closed") != l.npos; }),
            1)
      << log.text();
}

TEST(WebSocketRuntime, AnOwnerThatWasStoppedFailsWithTheDeliveryText) {
  hm_test::LogCapture log("common::channels::transport_websocket");
  hm_test::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup tasks(executor, "web-channel");
    auto manager = WebChannelManager::create(tasks);
    // Stops the owner while the manager is still in use, so the send below meets a queue without a
    // reader. The text is the same as for a queue closed directly.
    co_await tasks.stop(std::chrono::milliseconds(100));
    WebSocketPluginRuntime runtime("web", manager);
    auto result = runtime.send_output_now(text("x"));
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_STREQ(result.error().what(), "failed to deliver websocket output: channel closed");
    }
  }());
  EXPECT_TRUE(log.contains("[web] failed to deliver websocket output: channel closed")) << log.text();
}

TEST(WebChannelOwner, AManagerWhoseOwnerWasStoppedFailsWithTheOwnerText) {
  hm_test::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup tasks(executor, "web-channel");
    auto manager = WebChannelManager::create(tasks);
    co_await tasks.stop(std::chrono::milliseconds(100));
    std::string error;
    // A query needs an answer from the owner, so it cannot report a failed send as a result the
    // way the runtime does; it throws common::Error. If nothing were thrown, `error` would stay
    // empty and the comparison would fail.
    try {
      co_await manager.route_is_active(kRoute);
    } catch (const common::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, std::string("web channel owner must outlive its manager"));
  }());
}

}  // namespace

}  // namespace common::channels::transport_websocket
