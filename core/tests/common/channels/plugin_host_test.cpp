/*
 * Drives the plug-in host through routing, permission requests and shutdown on a running coroutine
 * executor, with in-memory queues in place of plug-in processes. Each test body gets a host and a
 * Fixture from with_host and plays both the agent and the plug-in. A permission request goes from
 * Fixture::ask through the host into a Generation's queue, and its answer comes back into
 * Fixture::outcome, which is read once the side tasks have finished. Host calls that return
 * nothing take effect later, so a body awaits flush or another reply before it checks what they
 * did.
 */
#include "common/channels/plugin_host.hpp"
#include "common/channels/permission.hpp"
#include "common/logging.hpp"

#include "common/process/json_rpc.hpp"
#include "common/task_group.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <functional>

namespace common::channels::plugin_host {
namespace {

namespace asio = boost::asio;
namespace out = common::channels::types::output;
namespace stdio = common::channels::transport_stdio::runtime;
using common::Json;
using common::channels::permission::forward_permission_request;
using common::routing::ActiveTurnTarget;
using common::routing::ChannelTarget;
using common::routing::RouteKey;

// Outputs with this route reach the runtime registered under "tg-1", not one under "telegram",
// while the log prints the route as telegram:chat-7. kKey has to match the "tg-1" used here, or
// routed outputs find no runtime.
const RouteKey kHostRoute = RouteKey::with_actor("telegram", "tg-1", "chat-7", "tg-1", std::nullopt);
const std::string kKey = "tg-1";

// One life of a plug-in connection: the runtime given to the host, and the receiving end of its
// queue. The test itself reads the queue, so a message stays there until a test takes it.
struct Generation {
  std::shared_ptr<StdioPluginRuntime> runtime;
  common::sync::Receiver<stdio::StdioBridgeMessage> queue;
  static Generation make() {
    auto [runtime, queue] = StdioPluginRuntime::create(kKey);
    return Generation{std::move(runtime), std::move(queue)};
  }
  // The outputs queued so far; the queue is closed by this, as when the
  // generation's connection ends.
  std::vector<ChannelOutput> take_all() {
    std::vector<ChannelOutput> got;
    // close() hands back what was still waiting, and later sends to this generation fail, so call
    // this only when it should receive nothing more. Barriers are skipped and get no reply.
    for (auto& message : queue.close()) {
      if (auto* o = std::get_if<stdio::bridge_message::Output>(&message)) got.push_back(std::move(o->output));
    }
    return got;
  }
  // The next permission request shown to this generation.
  asio::awaitable<std::string> next_request_id() {
    // Suspends until a request arrives. Outputs and barriers met on the way are consumed, so a
    // later take_all does not count them. A closed queue gives an empty id instead of an endless
    // wait.
    for (;;) {
      auto message = co_await queue.recv();
      if (!message) co_return std::string();
      if (auto* o = std::get_if<stdio::bridge_message::Output>(&*message)) {
        if (auto* p = std::get_if<out::PermissionRequest>(&o->output)) co_return p->request_id;
      }
    }
  }
};

ChannelOutput host_text(const std::string& t, const RouteKey& route = kHostRoute) {
  return out::SystemText{route, t, std::nullopt};
}

// Holds one option, "allow", because a request with an empty options list is refused with an error
// before any channel sees it.
Json request_with_options() {
  return Json::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"t1"},"options":[{"optionId":"allow","kind":"allow_once","name":"Allow"}]})");
}

// The member name occurs at two levels: selected("allow") gives
// {"outcome":{"outcome":"selected","optionId":"allow"}}.
Json selected(const std::string& option) {
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option}}}};
}

const Json kCancelled = common::channels::permission::cancelled_response();

// Every command sent before it has been applied once this returns.
asio::awaitable<void> flush(const PluginHost& host) {
  // Answers a request id that no test registers, so it changes nothing. The host handles commands
  // in order, so this reply can come only after the earlier ones were handled. The result is an
  // expected refusal and is ignored.
  auto op = host.respond_permission(std::string("-"), std::string("-"), Json::object());
  auto ignored = co_await std::move(op);
  (void)ignored;
}

// Folds success and failure into one string, so a test can compare "ok" or the exact error text.
// The strings and the response are taken by value and live in the coroutine frame; the host is
// only referenced and must outlive the call.
asio::awaitable<std::string> answer(const PluginHost& host, std::string key, std::string id, Json response) {
  auto op = host.respond_permission(std::move(key), std::move(id), std::move(response));
  auto result = co_await std::move(op);
  co_return result.ok() ? std::string("ok") : std::string(result.error().what());
}

// Host and task group belong to with_host. Spawned requests keep a reference to this object, so it
// must stay in place until the side group is empty. An empty outcome means that no answer has
// arrived yet.
struct Fixture {
  PluginHost& host;
  common::TaskGroup& side;
  ActiveTurnTarget turn;
  std::optional<Json> outcome;

  // Starts an agent's permission request on the side; its answer lands in
  // `outcome`.
  void ask(Json request, std::optional<std::pair<std::string, Json>> extra = std::nullopt) {
    // The lambda captures nothing: its closure is a temporary that is gone before the coroutine
    // finishes, so captures would dangle. Arguments are kept in the coroutine frame instead.
    side.spawn([](Fixture& f, Json r, std::optional<std::pair<std::string, Json>> e) -> asio::awaitable<void> {
      auto op = forward_permission_request(f.host, f.turn, std::move(r), std::move(e));
      Json got = co_await std::move(op);
      f.outcome = std::move(got);
    }(*this, std::move(request), std::move(extra)));
  }
};

void with_host(const std::function<asio::awaitable<void>(Fixture&)>& body) {
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup tasks(executor, "plugin-host");
    // Requests run in a group of their own, so a test can wait for them while the host's tasks are
    // still running.
    common::TaskGroup side(executor, "side");
    {
      auto [input, input_rx] = common::sync::channel<common::channels::types::ChannelInput>();
      auto host = PluginHost::create(tasks, input);
      Fixture fixture{host, side, {}, std::nullopt};
      co_await body(fixture);
      // Requests still waiting need the host, so they finish before it goes out of scope. The
      // body's locals are already gone here; releasing a turn guard cancels its waiting request,
      // which lets this wait end.
      co_await side.wait_empty();
    }
    // Waits outside the scope, after the host handle and both ends of the input channel have been
    // dropped.
    co_await tasks.wait_empty();
  }());
}

TEST(PluginHostRouting, AReplacedRuntimeGetsNothingAndAnOlderCleanupLeavesTheNewOne) {
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto first = Generation::make();
    auto second = Generation::make();
    f.host.replace_stdio_runtime(kKey, first.runtime);
    f.host.replace_stdio_runtime(kKey, second.runtime);
    f.host.send_output(host_text("one"));
    // Removal compares the runtime as well as the key. The first runtime is no longer current, so
    // this does nothing; removal by key alone would lose "two" and leave one output in the second
    // queue.
    f.host.remove_stdio_runtime_if_current(kKey, first.runtime);
    f.host.send_output(host_text("two"));
    // Sends are only queued for the host, so the queues are looked at after they have been
    // applied.
    co_await flush(f.host);
    EXPECT_TRUE(first.take_all().empty());
    EXPECT_EQ(second.take_all().size(), 2u);
  });
}

TEST(PluginHostRouting, OutputWithoutRuntimeIsDroppedNamingTheKnownKeysAndItsRequestIsCancelled) {
  hm_test::LogCapture log("common::channels::plugin_host");
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto [web_tx, web_rx] = common::sync::channel<ChannelOutput>();
    f.host.register_websocket_plugin("web", web_tx);
    auto gen = Generation::make();
    f.host.replace_stdio_runtime("tg-2", gen.runtime);
    // A turn is running, so the cancellation below comes from the missing runtime: the route needs
    // "tg-1", and only "tg-2" and "web" are registered.
    auto guard = f.turn.install(ChannelTarget{kHostRoute, std::nullopt});
    f.ask(request_with_options());
    co_await f.side.wait_empty();
    EXPECT_EQ(f.outcome, kCancelled);
    // The web channel still gets its own outputs.
    f.host.send_output(host_text("hello", RouteKey::make("web", "c")));
    auto got = co_await web_rx.recv();
    EXPECT_TRUE(got && std::get<out::SystemText>(*got).text == "hello");
  });
  EXPECT_TRUE(log.contains("event=no_runtime_for_route")) << log.text();
  // The list covers both stdio and websocket keys and does not follow registration order, since
  // "web" was registered first.
  EXPECT_TRUE(log.contains("known=[tg-2,web]")) << log.text();
  EXPECT_TRUE(log.contains("route=telegram:chat-7")) << log.text();
}

TEST(PluginHostRouting, AnEndedGenerationRefusesOutputAndBarriers) {
  hm_test::LogCapture log("common::channels::plugin_host");
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto gen = Generation::make();
    f.host.replace_stdio_runtime(kKey, gen.runtime);
    // Only the queue is closed. The host is not told and still holds the runtime as current.
    gen.queue.close();
    auto direct = gen.runtime->send_output_now(host_text("x"));
    EXPECT_EQ(std::string(direct.ok() ? "ok" : direct.error().what()),
              "failed to enqueue realtime output for ACP plugin bridge: channel closed");
    // This call returns nothing, so its failure shows only in the log, which is read after the
    // host has finished.
    f.host.send_output(host_text("y"));
    // The runtime is still the current one for the key, so the refusal comes from the closed queue
    // and not from the generation check.
    auto op = f.host.wait_for_stdio_output(kKey, gen.runtime);
    auto barrier = co_await std::move(op);
    EXPECT_EQ(std::string(barrier.ok() ? "ok" : barrier.error().what()), "ACP plugin output forwarder is closed");
  });
  EXPECT_TRUE(log.contains("event=send_output_failed")) << log.text();
  EXPECT_TRUE(log.contains("error=failed to enqueue realtime output for ACP plugin bridge: channel closed"))
      << log.text();
}

TEST(PluginHostRouting, AClosedGenerationsRefusalsAreOneWarningAndACountNotALineEach) {
  hm_test::LogCapture log("common::channels::plugin_host");
  // The count is what this is about, so the trace lines stay out of it.
  common::logging::get("common::channels::plugin_host")->set_level(spdlog::level::info);
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto gen = Generation::make();
    f.host.replace_stdio_runtime(kKey, gen.runtime);
    gen.queue.close();
    // The first refusal is logged in full and the other four are only counted, which gives count=4
    // in the later summary line.
    for (int i = 0; i < 5; ++i) f.host.send_output(host_text("lost"));
    // A new generation ends the run of refusals and is not part of it.
    auto next = Generation::make();
    f.host.replace_stdio_runtime(kKey, next.runtime);
    f.host.send_output(host_text("kept"));
    co_await flush(f.host);
    // take_all also closes this queue, which is what makes the next send fail and start a second
    // run of refusals.
    EXPECT_EQ(next.take_all().size(), 1u);
    f.host.send_output(host_text("lost again"));
    co_await flush(f.host);
  });
  auto count = [&](std::string_view part) {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  // One full line for the first "lost" and one for "lost again". The space before "route=" keeps
  // the summary event, whose name begins the same way, out of this count.
  EXPECT_EQ(count("event=send_output_failed route="), 2) << log.text();
  EXPECT_EQ(count("event=send_output_failed_more"), 1) << log.text();
  EXPECT_TRUE(log.contains("event=send_output_failed_more route=telegram:chat-7 count=4")) << log.text();
}

TEST(PluginHostRouting, BarrierIsAnsweredByTheForwarderOrRefusedForAnotherGeneration) {
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto old_gen = Generation::make();
    auto gen = Generation::make();
    f.host.replace_stdio_runtime(kKey, gen.runtime);
    {
      // This runtime was never given to the host, so it differs from the one under the key and the
      // wait is refused without a barrier being answered.
      auto op = f.host.wait_for_stdio_output(kKey, old_gen.runtime);
      auto refused = co_await std::move(op);
      EXPECT_EQ(std::string(refused.ok() ? "ok" : refused.error().what()),
                "ACP plugin runtime changed before the output barrier");
    }
    // Acting as the generation's forwarder: the output, then the barrier.
    f.host.send_output(host_text("before"));
    // Has to be running before the barrier is awaited: the body is suspended during that wait and
    // could not reply itself. The generation is passed by reference and lives in the body, which
    // goes on only after the reply.
    f.side.spawn([](Generation& g) -> asio::awaitable<void> {
      auto first = co_await g.queue.recv();
      EXPECT_TRUE(first && std::holds_alternative<stdio::bridge_message::Output>(*first));
      auto second = co_await g.queue.recv();
      // A closed queue and a message of another kind both give null here, and then no reply is
      // sent.
      if (auto* b = second ? std::get_if<stdio::bridge_message::Barrier>(&*second) : nullptr) {
        b->reply->send(common::Result<void>::success());
      }
    }(gen));
    auto op = f.host.wait_for_stdio_output(kKey, gen.runtime);
    auto reached = co_await std::move(op);
    EXPECT_TRUE(reached.ok());
  });
}

TEST(PluginHostPermissions, OnlyTheAskedChannelAnswersAndOnlyOnce) {
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto gen = Generation::make();
    f.host.replace_stdio_runtime(kKey, gen.runtime);
    auto guard = f.turn.install(ChannelTarget{kHostRoute, std::string("msg-1")});
    f.ask(request_with_options(), std::pair<std::string, Json>("subagent", Json{{"name", "helper"}}));
    const std::string id = co_await gen.next_request_id();
    // Also fails for the empty id that a closed queue would give.
    EXPECT_EQ(id.size(), 36u);
    {
      // Comes before the valid answer on purpose: a refused channel must not use up the request,
      // which the next answer proves.
      auto op = answer(f.host, "web", id, selected("allow"));
      const std::string got = co_await std::move(op);
      EXPECT_EQ(got, std::string("permission request belongs to a different channel"));
    }
    {
      auto op = answer(f.host, kKey, id, selected("allow"));
      const std::string got = co_await std::move(op);
      EXPECT_EQ(got, std::string("ok"));
    }
    {
      // The accepted answer removed the entry, so even the right channel is now refused.
      auto op = answer(f.host, kKey, id, selected("allow"));
      const std::string got = co_await std::move(op);
      EXPECT_EQ(got, std::string("permission request is no longer pending"));
    }
    co_await f.side.wait_empty();
    EXPECT_EQ(f.outcome, selected("allow"));
  });
}

TEST(PluginHostPermissions, TheRequestShownCarriesTheTargetAndTheExtraMember) {
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto gen = Generation::make();
    f.host.replace_stdio_runtime(kKey, gen.runtime);
    auto guard = f.turn.install(ChannelTarget{kHostRoute, std::string("msg-1")});
    f.ask(request_with_options(), std::pair<std::string, Json>("subagent", Json{{"name", "helper"}}));
    // Read by hand because next_request_id would keep only the id and drop the rest of the
    // message.
    auto message = co_await gen.queue.recv();
    auto* shown = message ? std::get_if<stdio::bridge_message::Output>(&*message) : nullptr;
    auto* request = shown ? std::get_if<out::PermissionRequest>(&shown->output) : nullptr;
    EXPECT_TRUE(request);
    // The expectation above does not stop the test, so the pointer is checked again. A fatal
    // ASSERT_ macro would not compile here, since it uses a plain return inside a coroutine.
    if (request) {
      EXPECT_EQ(request->route, kHostRoute);
      EXPECT_EQ(request->reply_to, std::optional<std::string>("msg-1"));
      // The extra pair becomes a top-level member next to the agent's own members, which are kept.
      EXPECT_EQ(request->request["subagent"], (Json{{"name", "helper"}}));
      EXPECT_EQ(request->request["toolCall"]["toolCallId"], "t1");
    }
    // Nobody answers this request, so the turn is cancelled to let the side task finish.
    f.turn.cancel_current();
    co_await f.side.wait_empty();
  });
}

TEST(PluginHostPermissions, WithoutARunningTurnItIsCancelledAndNothingIsSent) {
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto gen = Generation::make();
    f.host.replace_stdio_runtime(kKey, gen.runtime);
    f.ask(request_with_options());
    co_await f.side.wait_empty();
    // Gives a wrongly sent output time to reach the queue before it is found empty.
    co_await flush(f.host);
    EXPECT_EQ(f.outcome, kCancelled);
    EXPECT_TRUE(gen.take_all().empty());
  });
}

TEST(PluginHostPermissions, EndingTheTurnWhileItWaitsCancelsItAndRemovesTheEntry) {
  struct Case {
    const char* name;
    // Receives both the guard and the turn, so each case can end the turn in its own way.
    std::function<void(std::optional<common::routing::ActiveTurnTargetGuard>&, ActiveTurnTarget&)> end;
  };
  const Case cases[] = {
      {"cancelled", [](auto&, ActiveTurnTarget& turn) { turn.cancel_current(); }},
      {"guard released", [](auto& guard, ActiveTurnTarget&) { guard.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing by reference works because with_host blocks until the body is done and its
    // std::function keeps the closure alive.
    with_host([&](Fixture& f) -> asio::awaitable<void> {
      auto gen = Generation::make();
      f.host.replace_stdio_runtime(kKey, gen.runtime);
      std::optional<common::routing::ActiveTurnTargetGuard> guard;
      guard.emplace(f.turn.install(ChannelTarget{kHostRoute, std::nullopt}));
      f.ask(request_with_options());
      // Once the request has been shown it is waiting for an answer, so the turn ends during the
      // wait and not before it.
      const std::string id = co_await gen.next_request_id();
      c.end(guard, f.turn);
      co_await f.side.wait_empty();
      EXPECT_EQ(f.outcome, kCancelled);
      {
        auto op = answer(f.host, kKey, id, selected("allow"));
        const std::string got = co_await std::move(op);
        // This text shows that the entry itself is gone. An entry left behind without a listener
        // would give "permission requester is no longer listening".
        EXPECT_EQ(got, std::string("permission request is no longer pending"));
      }
    });
  }
}

TEST(PluginHostPermissions, ARequestWithoutOptionsIsMethodNotFound) {
  with_host([](Fixture& f) -> asio::awaitable<void> {
    // With a turn running, the error can come only from the empty options list and not from a
    // missing turn.
    auto guard = f.turn.install(ChannelTarget{kHostRoute, std::nullopt});
    // Stays zero if nothing is thrown, which differs from the expected code and fails the test.
    std::int64_t code = 0;
    try {
      // Called directly and not through ask, so that the exception reaches this body.
      auto op = forward_permission_request(f.host, f.turn, Json{{"sessionId", "s"}, {"options", Json::array()}},
                                           std::nullopt);
      co_await std::move(op);
    } catch (const common::process::json_rpc::RpcError& e) {
      code = e.code();
    }
    EXPECT_EQ(code, common::process::json_rpc::kMethodNotFound);
  });
}

// The end of a plug-in generation withdraws only what that generation showed.
TEST(PluginHostPermissions, BridgeCleanupWithdrawsOnlyRequestsDeliveredThroughItsRuntime) {
  struct Case {
    const char* name;
    bool clean_up_current;
    Json expected;
  };
  const Case cases[] = {
      {"late clean-up of the replaced generation", false, selected("allow")},
      {"clean-up of the current generation", true, kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_host([&](Fixture& f) -> asio::awaitable<void> {
      auto old_gen = Generation::make();
      auto gen = Generation::make();
      // Each clean-up acts when destroyed and is tied to one runtime. The optionals let a case
      // destroy one of them early, while the other runs at the end of the body.
      std::optional<BridgeCleanup> old_cleanup(std::in_place, kKey, f.host, old_gen.runtime);
      std::optional<BridgeCleanup> cleanup(std::in_place, kKey, f.host, gen.runtime);
      f.host.replace_stdio_runtime(kKey, old_gen.runtime);
      f.host.replace_stdio_runtime(kKey, gen.runtime);
      auto guard = f.turn.install(ChannelTarget{kHostRoute, std::nullopt});
      f.ask(request_with_options());
      const std::string id = co_await gen.next_request_id();
      (c.clean_up_current ? cleanup : old_cleanup).reset();
      auto op = answer(f.host, kKey, id, selected("allow"));
      const std::string answered = co_await std::move(op);
      // Old clean-up: the request was shown by the current generation, so it stays and the answer
      // is "ok". Current clean-up: the request is withdrawn first, so the answer comes too late.
      EXPECT_EQ(answered, c.clean_up_current ? "permission request is no longer pending" : "ok");
      co_await f.side.wait_empty();
      EXPECT_EQ(f.outcome, c.expected);
      // The runtime left the key only when its own generation ended.
      f.host.send_output(host_text("after"));
      co_await flush(f.host);
      // The request message was already taken by next_request_id, so one remaining output means
      // that "after" was delivered and zero that the key had no runtime.
      EXPECT_EQ(gen.take_all().size(), c.clean_up_current ? 0u : 1u);
    });
  }
}

TEST(PluginHostPermissions, WithdrawingOneOfSeveralSurfacesKeepsTheRequest) {
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto [responder, reply] = common::sync::reply<Json>();
    // Registered directly, without an agent request, because the entry needs two channels that may
    // answer it.
    f.host.register_pending_permission("r1", PendingPermission{{"a", "b"}, std::move(responder), {}});
    // Takes "a" off the entry but leaves it open for "b". That is why "a" is then told it is a
    // different channel, and not that the request is gone.
    f.host.cancel_channel_permissions("a");
    {
      auto op = answer(f.host, "a", "r1", selected("x"));
      const std::string got = co_await std::move(op);
      EXPECT_EQ(got, std::string("permission request belongs to a different channel"));
    }
    {
      auto op = answer(f.host, "b", "r1", selected("x"));
      const std::string got = co_await std::move(op);
      EXPECT_EQ(got, std::string("ok"));
    }
    Json got = co_await reply.get();
    EXPECT_EQ(got, selected("x"));
  });
}

TEST(PluginHostPermissions, AnAnswerAfterTheRequesterLeftIsRefused) {
  with_host([](Fixture& f) -> asio::awaitable<void> {
    {
      // The receiving end dies with this scope, which plays the requester leaving. The entry stays
      // registered, so the answer finds it but has nobody to deliver to.
      auto [responder, reply] = common::sync::reply<Json>();
      f.host.register_pending_permission("r1", PendingPermission{{"a"}, std::move(responder), {}});
    }
    {
      auto op = answer(f.host, "a", "r1", selected("x"));
      const std::string got = co_await std::move(op);
      EXPECT_EQ(got, std::string("permission requester is no longer listening"));
    }
  });
}

TEST(PluginHostShutdown, WaitingRequestsResolveCancelledAndNoRuntimeStays) {
  hm_test::LogCapture log("common::channels::plugin_host");
  with_host([](Fixture& f) -> asio::awaitable<void> {
    auto gen = Generation::make();
    f.host.replace_stdio_runtime(kKey, gen.runtime);
    auto guard = f.turn.install(ChannelTarget{kHostRoute, std::nullopt});
    f.ask(request_with_options());
    // Makes sure that shutdown meets a request already on display.
    const std::string id = co_await gen.next_request_id();
    co_await f.host.shutdown_all();
    co_await f.side.wait_empty();
    EXPECT_EQ(f.outcome, kCancelled);
    // The host still takes commands after shutdown, but the key has no runtime, so this output is
    // dropped and logged with an empty list of known keys.
    f.host.send_output(host_text("after"));
    co_await flush(f.host);
    EXPECT_TRUE(gen.take_all().empty());
  });
  EXPECT_TRUE(log.contains("known=[]")) << log.text();
}

}  // namespace

}  // namespace common::channels::plugin_host
