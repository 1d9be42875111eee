// The route lanes with the turn itself replaced by a scripted stand-in (the
// prompt turn is not wired into the lanes yet): outputs go through the real
// plug-in host to a browser-chat output queue.

#include "common/channels/prompt/ingress.hpp"

#include "common/channels/transport_websocket.hpp"
#include "common/task_group.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/result.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ch = common::channels;
namespace ingress = ch::prompt::ingress;
using common::Json;
using common::process::json_rpc::RpcError;
using common::routing::ChannelTarget;
using common::routing::RouteKey;
using namespace std::chrono_literals;

const RouteKey kRoute = RouteKey::make("web", "chat-1");
const RouteKey kOther = RouteKey::make("web", "chat-2");

// Each call records its text and waits until the test lets that many calls
// go, or (unless told to ignore it) until its route is cancelled.
class ScriptedWork : public ingress::LaneWork {
 public:
  // Plain vectors without a lock are enough, because the lanes and the test share one thread.
  std::vector<std::string> started;
  std::vector<std::string> finished;
  std::vector<RouteKey> cancelled;
  bool ignore_cancel = false;

  // Adds to a running total that is not used up, so calls may be let go before they have started.
  void release(int n = 1) { released_.set(released_.get() + n); }

  asio::awaitable<void> handle_input(ingress::OrderedInput input, common::Cancellation cancel) override {
    std::string text = std::visit(
        [](const auto& i) -> std::string {
          // Marks button data with a prefix, so a test can tell it from a typed message with the
          // same words.
          if constexpr (std::is_same_v<std::decay_t<decltype(i)>, ch::types::input::Callback>) {
            return "callback:" + i.data.value_or("");
          } else {
            return i.envelope.text;
          }
        },
        input);
    co_await hold(std::move(text), std::move(cancel));
  }

  // Answers as a turn would. The message id is handed back as "target", so a test can see that it
  // came through the lane. A turn whose cancellation was requested reports "cancelled" even if it
  // was also released.
  asio::awaitable<ingress::PromptOutcome> run_prompt(ChannelTarget target, Json blocks,
                                                     common::Cancellation cancel) override {
    const std::string text = blocks.at(0).at("text").get<std::string>();
    co_await hold(text, cancel);
    Json response = Json::object();
    response["stopReason"] = cancel.requested() ? "cancelled" : "end_turn";
    response["target"] = target.platform_message_id.value_or("");
    co_return ingress::PromptOutcome(std::move(response));
  }

  asio::awaitable<void> cancel_route(RouteKey route) override {
    cancelled.push_back(std::move(route));
    co_return;
  }

 private:
  // The call's place in `started` is its number, counted from 1, and it may go once the released
  // total reaches that number. With a total of 2, calls 1 and 2 end and call 3 waits.
  asio::awaitable<void> hold(std::string text, common::Cancellation cancel) {
    started.push_back(text);
    const int turn = static_cast<int>(started.size());
    for (;;) {
      if (released_.get() >= turn) break;
      if (!ignore_cancel && cancel.requested()) break;
      // Sleeping hands the one thread to the other coroutines; a busy loop here would block the
      // test itself.
      co_await hm_test::async_sleep(1ms);
    }
    // Cancelled calls are recorded too, so `finished` means ended and not completed.
    finished.push_back(std::move(text));
  }

  common::sync::Watch<int> released_{0};
};

Json text_blocks(const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  return Json::array({block});
}

// An empty id stands for a message without a platform id; a refusal of it then has nothing to
// reply to.
ch::types::ChannelInput message(const RouteKey& route, std::string text, std::string id = "") {
  return ch::types::input::Message{ch::types::ChannelEnvelope{route, std::move(id), std::move(text), "u1", {}, {}}};
}

// Has no time limit of its own. Callers await it in the expression that makes the condition, which
// keeps the referenced function alive across the sleeps.
asio::awaitable<void> until(const std::function<bool()>& condition) {
  while (!condition()) co_await hm_test::async_sleep(1ms);
}

// Lets a task spawned just now run up to its first wait (one thread, FIFO).
asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  // Queues the rest of this coroutine behind the work already posted, so a task spawned before it
  // gets its turn first.
  co_await asio::post(ex, asio::use_awaitable);
}

// Wires the lanes to the scripted work and a real plug-in host. Messages enter through `handle`,
// `work` records what the lanes run, and what they report goes through the host into
// `outputs_pair`. Each test has to await finish() as its last step, since a destructor cannot wait
// for coroutines.
struct Fixture {
  explicit Fixture(asio::any_io_executor ex, ingress::IngressOptions options = {})
      : tasks(ex, "ingress test"), outputs_pair(ch::transport_websocket::WebChannelManager::sender()) {
    auto [input_tx, input_rx] = common::sync::channel<ch::types::ChannelInput>();
    // Kept so that the channel's receiving end lives as long as the fixture, although no test
    // reads from it.
    input = std::move(input_rx);
    host.emplace(ch::plugin_host::PluginHost::create(tasks, input_tx));
    host->register_websocket_plugin("web", outputs_pair.first);
    handle.emplace(ingress::start_ingress(tasks, *host, work, options));
  }

  // Everything the host has passed on so far.
  std::vector<ch::types::ChannelOutput>& outputs() {
    // Taking from the queue empties it, so the outputs are gathered in `seen`. Sizes are therefore
    // totals for the whole test, and a later call may add to the vector returned earlier.
    for (auto& o : outputs_pair.second.take_ready(1000)) seen.push_back(std::move(o));
    return seen;
  }
  std::vector<ch::types::output::TurnStatus> turn_statuses() {
    std::vector<ch::types::output::TurnStatus> found;
    for (const auto& o : outputs())
      if (const auto* t = std::get_if<ch::types::output::TurnStatus>(&o)) found.push_back(*t);
    return found;
  }

  // Sends the prompt now; the answer comes later.
  common::sync::Reply<ingress::PromptOutcome> start_prompt(const RouteKey& route, const std::string& text) {
    auto [tx, rx] = common::sync::reply<ingress::PromptOutcome>();
    // The spawned task has not reached the lane when this returns. A test that needs the prompt
    // queued before its next step awaits yield_once first.
    tasks.spawn(ask(*handle, route, text_blocks(text), std::move(tx)));
    return std::move(rx);
  }
  // Takes its arguments by value, so the coroutine owns its handle and route while it waits, even
  // after the fixture has dropped its own.
  static asio::awaitable<void> ask(ingress::ConversationIngress handle, RouteKey route, Json blocks,
                                   common::sync::ReplySender<ingress::PromptOutcome> answer) {
    auto outcome = co_await handle.prompt(std::move(route), std::move(blocks), std::nullopt);
    answer.send(std::move(outcome));
  }

  asio::awaitable<void> finish() {
    // The lanes end first, while the host can still pass on what they report. The handles go next,
    // and the task group is stopped last.
    co_await handle->shutdown();
    handle.reset();
    host.reset();
    co_await tasks.stop(1s);
  }

  common::TaskGroup tasks;
  std::shared_ptr<ScriptedWork> work = std::make_shared<ScriptedWork>();
  std::pair<ch::transport_websocket::OutputSender, ch::transport_websocket::OutputReceiver> outputs_pair;
  std::vector<ch::types::ChannelOutput> seen;
  std::optional<common::sync::Receiver<ch::types::ChannelInput>> input;
  std::optional<ch::plugin_host::PluginHost> host;
  std::optional<ingress::ConversationIngress> handle;
};

// A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_error(const ingress::PromptOutcome& outcome, std::int64_t code, std::string_view message) {
  const auto* error = hm_test::error_as<RpcError>(outcome);
  ASSERT_TRUE(error) << "answered with a result";
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(error->rpc_message(), message);
}

std::string stop_reason_of(const ingress::PromptOutcome& outcome) {
  const auto* result = outcome ? &*outcome : nullptr;
  return result ? result->value("stopReason", "") : "error";
}

TEST(IngressLanesStubbedWork, OneRouteRunsInOrderTwoRoutesAtOnceTurnStatusOnceEachWay) {
  hm_test::run_async([]() -> asio::awaitable<void> {
    Fixture f(co_await asio::this_coro::executor);
    // dispatch does not wait for the work, so all three messages are handed over before any of
    // them has to end.
    f.handle->dispatch(message(kRoute, "first"));
    f.handle->dispatch(message(kRoute, "second"));
    f.handle->dispatch(message(kOther, "elsewhere"));
    co_await until([&] { return f.work->started.size() == 2; });
    // The second message of a route waits for the first; the other route runs.
    EXPECT_EQ(f.work->started, (std::vector<std::string>{"first", "elsewhere"}));
    // Lets calls 1 and 2 go, "first" and "elsewhere". "second" starts as call 3 and is held until
    // the total is 3.
    f.work->release(2);
    co_await until([&] { return f.work->started.size() == 3; });
    EXPECT_EQ(f.work->started.back(), "second");
    f.work->release();
    co_await until([&] { return f.turn_statuses().size() == 4; });
    // The first route ran two messages but reports one start and one end, because its lane did not
    // run empty in between. The other route, with nothing waiting, ends before it.
    const std::vector<ch::types::output::TurnStatus> want = {
        {kRoute, true}, {kOther, true}, {kOther, false}, {kRoute, false}};
    EXPECT_EQ(f.turn_statuses(), want);
    co_await f.finish();
  }());
}

TEST(IngressLanesStubbedWork, FullLaneRefusesWithBusyAndTheSixteenWaitingRunInOrder) {
  hm_test::run_async([]() -> asio::awaitable<void> {
    Fixture f(co_await asio::this_coro::executor);
    f.handle->dispatch(message(kRoute, "running"));
    // The lane must have taken this message up first, or it would fill one of the sixteen waiting
    // places.
    co_await until([&] { return f.work->started.size() == 1; });
    std::vector<std::string> waiting;
    for (int i = 0; i < 16; ++i) {
      waiting.push_back("waiting " + std::to_string(i));
      f.handle->dispatch(message(kRoute, waiting.back()));
    }
    // A prompt has a caller to answer, so it is refused with an error. The dispatched messages
    // below have none, so their refusal goes to the chat as a text, which replies to "m-9" where
    // there is an id.
    auto refused = co_await f.handle->prompt(kRoute, text_blocks("one too many"), "p-1");
    expect_error(refused, -32000, "conversation route is busy; wait for an earlier message to finish");
    f.handle->dispatch(message(kRoute, "also too many", "m-9"));
    f.handle->dispatch(message(kRoute, "and without an id"));
    const std::vector<ch::types::ChannelOutput> busy = {
        ch::types::output::SystemText{kRoute, std::string(ch::ingress::kRouteBusy), "m-9"},
        ch::types::output::SystemText{kRoute, std::string(ch::ingress::kRouteBusy), std::nullopt}};
    // One turn status from the running message and two busy texts. The refused prompt adds none.
    co_await until([&] { return f.outputs().size() == 3; });
    EXPECT_EQ(std::vector<ch::types::ChannelOutput>(f.outputs().begin() + 1, f.outputs().end()), busy);

    // One running and sixteen waiting make 17 calls.
    f.work->release(17);
    co_await until([&] { return f.work->finished.size() == 17; });
    waiting.insert(waiting.begin(), "running");
    // Compares the whole list, so it also shows that none of the three refused ones ran later.
    EXPECT_EQ(f.work->started, waiting);
    co_await f.finish();
  }());
}

TEST(IngressLanesStubbedWork, CancelWordsSkipWaitingWorkStopTheRunningTurnAndLaterWorkRuns) {
  // Covers the slash form, the form without one, a prefixed command and spaces around the word.
  for (const std::string word : {"/stop", "hm stop", "/hollowmere /cancel", "  /cancel  "}) {
    SCOPED_TRACE(word);
    hm_test::run_async([&]() -> asio::awaitable<void> {
      Fixture f(co_await asio::this_coro::executor);
      f.handle->dispatch(message(kRoute, "running"));
      co_await until([&] { return f.work->started.size() == 1; });
      f.handle->dispatch(message(kRoute, "waiting message"));
      auto waiting_prompt = f.start_prompt(kRoute, "waiting prompt");
      // Gets the prompt into the lane before the cancel word. Queued after it, the prompt would
      // count as later work and run.
      co_await yield_once();
      f.handle->dispatch(message(kRoute, word));
      auto answered = co_await waiting_prompt.get();
      // Nothing has been released yet, so this answer comes from skipping the prompt and not from
      // running it.
      EXPECT_EQ(stop_reason_of(answered), "cancelled");
      co_await until([&] { return f.work->cancelled.size() == 1; });
      EXPECT_EQ(f.work->cancelled.front(), kRoute);
      // Queued after the cancel: runs.
      f.work->release(2);
      // "running" was call 1 and this prompt is call 2, so the total of 2 released just before
      // lets it end.
      auto later = co_await f.handle->prompt(kRoute, text_blocks("later"), "m-2");
      EXPECT_EQ(stop_reason_of(later), "end_turn");
      // Neither the waiting message nor the waiting prompt reached the work.
      EXPECT_EQ(f.work->started, (std::vector<std::string>{"running", "later"}));
      co_await f.finish();
    }());
  }
}

TEST(IngressLanesStubbedWork, PromptsAndCallbacksAroundCancel) {
  hm_test::run_async([]() -> asio::awaitable<void> {
    Fixture f(co_await asio::this_coro::executor);
    // Ten calls are let go in advance, more than the test makes, so no turn here has to be
    // released.
    f.work->release(10);
    // A cancel on a route with no lane still reaches whatever runs there.
    f.handle->cancel(kOther);
    co_await until([&] { return f.work->cancelled.size() == 1; });
    EXPECT_EQ(f.work->cancelled.front(), kOther);
    // A plug-in prompt that opens with a cancel word is answered at once.
    auto stopped = co_await f.handle->prompt(kRoute, text_blocks("/cancel"), std::nullopt);
    // An ordinary end of turn and not "cancelled", since the prompt itself was the command.
    EXPECT_EQ(stop_reason_of(stopped), "end_turn");
    EXPECT_TRUE(f.work->started.empty());
    // Button data is never a cancel.
    f.handle->dispatch(ch::types::input::Callback{ch::types::ChannelEnvelope{kRoute, "", "", "u1", {}, {}}, "/stop"});
    // Goes through the same lane as the button press before it, so once it is answered the
    // callback has run too.
    auto answered = co_await f.handle->prompt(kRoute, text_blocks("after"), "m-3");
    const auto* result = answered ? &*answered : nullptr;
    EXPECT_TRUE(result && result->value("target", "") == "m-3");
    EXPECT_EQ(f.work->started, (std::vector<std::string>{"callback:/stop", "after"}));
    co_await f.finish();
  }());
}

TEST(IngressLanesStubbedWork, ShutdownCancelsWaitsForTheRunningTurnThenRefusesWork) {
  hm_test::run_async([]() -> asio::awaitable<void> {
    Fixture f(co_await asio::this_coro::executor);
    f.handle->dispatch(message(kRoute, "running"));
    co_await until([&] { return f.work->started.size() == 1; });
    auto waiting = f.start_prompt(kRoute, "waiting");
    // The prompt has to be waiting in the lane when shutdown begins, or it would be refused
    // instead of drained.
    co_await yield_once();
    co_await f.handle->shutdown();
    // The turn was not released, so only the cancellation can have ended it, and shutdown did not
    // return before that.
    EXPECT_EQ(f.work->finished, std::vector<std::string>{"running"});
    EXPECT_EQ(f.work->cancelled, std::vector<RouteKey>{kRoute});
    // A prompt still waiting gets an answer as well, so its caller is not left hanging.
    auto drained = co_await waiting.get();
    EXPECT_EQ(stop_reason_of(drained), "cancelled");

    // After shutdown a dispatched message disappears without a trace in the work, while a prompt
    // is told with an error.
    f.handle->dispatch(message(kRoute, "dropped"));
    auto refused = co_await f.handle->prompt(kRoute, text_blocks("refused"), std::nullopt);
    expect_error(refused, -32000, "conversation route stopped");
    EXPECT_EQ(f.work->started, std::vector<std::string>{"running"});
    co_await f.finish();
  }());
}

TEST(IngressLanesStubbedWork, ShutdownReturnsAtItsLimitAndNamesTheRoutesStillRunning) {
  hm_test::LogCapture log("common::channels::prompt::ingress");
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Fixture f(executor, ingress::IngressOptions{300ms});
    // The turn does not react to its cancellation, so only the limit can end the wait.
    f.work->ignore_cancel = true;
    f.handle->dispatch(message(kRoute, "stubborn"));
    co_await until([&] { return f.work->started.size() == 1; });
    co_await f.handle->shutdown();
    // The turn is still running although shutdown has returned; reaching the limit does not end
    // it.
    EXPECT_TRUE(f.work->finished.empty());
    EXPECT_TRUE(log.contains("conversation turns still running at shutdown routes=" + kRoute.display_key()));
    // A later stop step asks again: the limit is spent, so it does not wait
    // a second time (nor name the routes twice).
    const auto asked = std::chrono::steady_clock::now();
    co_await f.handle->shutdown();
    // A second full wait would take at least the 300 ms of the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms);
    const auto lines = log.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.starts_with("conversation turns still running"); }),
        1);
    // Lets the stubborn turn end by itself, so that no work is left over when the fixture is taken
    // down.
    f.work->release();
    co_await until([&] { return f.work->finished.size() == 1; });
    co_await f.finish();
  }());
}

TEST(IngressLanesStubbedWork, LogLineWithoutLevelIsInfo) {
  hm_test::LogCapture log("common::channels::ingress");
  hm_test::run_async([]() -> asio::awaitable<void> {
    Fixture f(co_await asio::this_coro::executor);
    // No level is given here, and the line comes out as "info"; a given level such as "warn" is
    // kept as it is.
    f.handle->dispatch(ch::types::input::Log{"from the plug-in", std::nullopt});
    f.handle->dispatch(ch::types::input::Log{"louder", "warn"});
    co_await f.finish();
  }());
  // Read after finish(), when both lines have been handled, and in the order they were dispatched.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"channel log level=info message=from the plug-in",
                                                   "channel log level=warn message=louder"}));
}

}  // namespace
