/*
 * Runs the replies, channels, pacing, watches, broadcasts and mutex of common::sync under several
 * threads and checks what their waiters see. Most tests spawn a coroutine that waits on a
 * receiver, act on the sending side from the test's own thread or a std::thread, and collect the
 * outcome through a std::future. A sender's end is staged by resetting an optional or by moving
 * the sender into a block that closes at once, and that is what lets receive loops finish.
 * Coroutines often borrow the test's locals by reference, so their futures have to be collected
 * before those locals go.
 */
#include "common/sync.hpp"
#include "common/sync_pace.hpp"
#include "common/sync_reply.hpp"

#include "common/task_group.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace sync = common::sync;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// An io_context run by several threads, as the programs run theirs.
class Pool {
 public:
  // The work guard keeps run() from returning while nothing is queued, so the threads stay ready
  // between one spawn and the next.
  explicit Pool(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Once the guard is gone, run() returns when no work is left, so the join waits for timers and
  // handlers still pending on the io_context. Reset has to come before join, or the threads would
  // never leave run().
  ~Pool() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Starts the coroutine on the pool without waiting for it. An exception that leaves the
  // coroutine is rethrown by the future's get(). When given a lambda, co_spawn keeps the closure
  // alive until the coroutine ends, so a Sender captured by copy lives exactly as long as its
  // producer.
  template <class Awaitable>
  auto spawn(Awaitable a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future);
  }

 private:
  // Declared before work_, because members are initialised in declaration order and the guard is
  // built from this context.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Whether the wait `wait()` makes was still waiting when a 20 ms timer won
// the race against it, which stopped it.
template <class MakeWait>
bool still_waiting_after_20ms(Pool& pool, MakeWait wait) {
  return pool
      .spawn([wait]() -> asio::awaitable<bool> {
        // The operator cancels the loser and returns only after both sides have ended, so the
        // caller may wait on the same receiver again straight away. Index 0 is the wait and index
        // 1 the timer.
        auto r = co_await (wait() || hm_test::async_sleep(20ms));
        co_return r.index() == 1;
      })
      .get();
}

// Queues the coroutine behind handlers that are already waiting on its executor. On a Pool it may
// resume on a different thread.
asio::awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// ---------------------------------------------------------------------------

TEST(Reply, ArrivesFromAnotherThread) {
  Pool pool;
  auto [tx, rx] = sync::reply<std::string>();
  auto got = pool.spawn([&rx]() -> asio::awaitable<std::string> {
    auto value = co_await rx.get();
    co_return value;
  });
  // The pause makes it likely that the receiver is suspended by the time the value comes, so the
  // send has to wake it across threads rather than leave the value for a later get().
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send("done"));
  });
  EXPECT_EQ(got.get(), "done");
  sender.join();
}

TEST(Reply, DroppedSenderIsAnErrorNotAHang) {
  // With false the sender goes before the wait starts, with true while the receiver is waiting.
  // Both must end in the same exception.
  for (bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting);
    Pool pool;
    auto [tx, rx] = sync::reply<int>();
    // The optional lets the sender be destroyed at a chosen moment. The moved-from tx stays in
    // scope until the end of the loop body and must not count as a live sender, or the wait would
    // never end.
    std::optional<sync::ReplySender<int>> sender(std::move(tx));
    if (!while_waiting) sender.reset();
    auto got = pool.spawn([&rx]() -> asio::awaitable<std::string> {
      try {
        auto value = co_await rx.get();
        co_return "no error: " + std::to_string(value);
      } catch (const sync::ReplyDropped& e) {
        co_return e.what();
      }
    });
    std::this_thread::sleep_for(10ms);
    // Does nothing in the first case, where the sender is already gone.
    sender.reset();
    EXPECT_EQ(got.get(), "reply dropped");
  }
}

TEST(Reply, SendToAGoneReceiverFailsAndDropsTheValue) {
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    auto value = std::make_shared<int>(7);
    auto [tx, rx] = sync::reply<std::shared_ptr<int>>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(deferred ? tx.send_deferred(value) : tx.send(value));
    // Only the test's own pointer is left, so the refused send kept no copy of the value, neither
    // in the reply nor in a queued wake-up.
    EXPECT_EQ(value.use_count(), 1);
  }
}

TEST(Reply, CancelledWaitCanBeAwaitedAgain) {
  Pool pool;
  auto [tx, rx] = sync::reply<int>();
  EXPECT_TRUE(still_waiting_after_20ms(pool, [&rx] { return rx.get(); }));
  // Sent after the first wait was cancelled and before the second begins, so the value has to be
  // stored for the second, not handed to the waiter that was stopped.
  tx.send(5);
  EXPECT_EQ(pool.spawn(rx.get()).get(), 5);
}

// ---------------------------------------------------------------------------

TEST(Channel, ManyProducersOnSeveralThreadsLoseNothingAndEndCleanly) {
  constexpr int kThreadProducers = 6;
  constexpr int kCoroutineProducers = 10;
  constexpr int kProducers = kThreadProducers + kCoroutineProducers;
  constexpr int kEach = 3000;
  struct Msg {
    int producer;
    int seq;
  };
  Pool pool;
  auto [tx, rx] = sync::channel<Msg>();

  auto received = pool.spawn([&rx]() -> asio::awaitable<std::vector<std::vector<int>>> {
    // One list for each producer, touched by this coroutine alone and therefore without a lock,
    // although the coroutine may move between threads.
    std::vector<std::vector<int>> seqs(kProducers);
    while (auto m = co_await rx.recv()) seqs[m->producer].push_back(m->seq);
    // Once ended it stays ended.
    auto after_end = co_await rx.recv();
    EXPECT_FALSE(after_end);
    co_return seqs;
  });

  std::vector<std::future<void>> coroutines;
  for (int p = kThreadProducers; p < kProducers; ++p) {
    // Copies the Sender into the closure. The channel ends only when the last copy is destroyed,
    // so each producer keeps it open until its own loop is done.
    coroutines.push_back(pool.spawn([p, tx = tx]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(tx.send({p, i}));
        // Yields at i = 0, 100, 200 and so on, 30 times for each producer, so that the coroutine
        // producers interleave with each other and with the receiver.
        if (i % 100 == 0) co_await yield();
      }
    }));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreadProducers; ++p) {
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  }
  { auto last = std::move(tx); }  // only the producers' copies keep it open now

  for (auto& t : threads) t.join();
  for (auto& c : coroutines) c.get();
  // Becomes ready only after the last Sender is gone. A leaked copy would leave the receive loop
  // waiting and this call blocked.
  auto seqs = received.get();
  std::vector<int> expected(kEach);
  for (int i = 0; i < kEach; ++i) expected[i] = i;
  // Equality with 0 to 2999 rules out loss, duplicates and reordering within one producer. How the
  // messages of different producers interleave is left open.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seqs[p], expected) << "producer " << p;
}

TEST(Channel, BufferedMessagesOutliveTheLastSender) {
  Pool pool;
  auto [tx, rx] = sync::channel<int>();
  // The three messages are queued and the sender is gone before a receiver starts, so the end must
  // be reported after the buffer is drained, not instead of it.
  for (int i = 1; i <= 3; ++i) tx.send(i);
  { auto last = std::move(tx); }
  auto got = pool.spawn([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> all;
    while (auto m = co_await rx.recv()) all.push_back(*m);
    co_return all;
  });
  EXPECT_EQ(got.get(), (std::vector<int>{1, 2, 3}));
}

// A message may carry a Sender of its own channel (a command that tells the
// owner where to answer); dropping it with the receiver must not deadlock.
struct SelfMsg {
  std::shared_ptr<int> payload;
  // Sender<SelfMsg> is instantiated here while SelfMsg is still incomplete, so the layout of
  // Sender<T> must not depend on a complete T.
  std::optional<sync::Sender<SelfMsg>> back;
};

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndBufferedMessagesAreDropped) {
  auto payload = std::make_shared<int>(1);
  auto [tx, rx] = sync::channel<SelfMsg>();
  // The queue now owns a Sender of its own channel. Waiting for the senders to go would never free
  // this message, so the receiver's end has to drop the buffer itself. The payload is held twice
  // here, by the test and by the message.
  EXPECT_TRUE(tx.send({payload, tx}));
  { auto gone = std::move(rx); }
  EXPECT_EQ(payload.use_count(), 1);
  // The refused message is destroyed with its payload reference, which is why the count below is
  // still 1.
  EXPECT_FALSE(tx.send({payload, std::nullopt}));
  EXPECT_EQ(payload.use_count(), 1);
}

// An owner that ends answers what is still queued, and nothing more can come.
TEST(Channel, CloseHandsBackWhatWasQueuedAndRefusesTheRest) {
  auto [tx, rx] = sync::channel<int>();
  tx.send(1);
  tx.send(2);
  // close() returns the unread messages in sending order, so the owner can still answer them. From
  // then on a send is refused although the Sender is alive.
  EXPECT_EQ(rx.close(), (std::deque<int>{1, 2}));
  EXPECT_FALSE(tx.send(3));
  asio::io_context io;
  auto next = asio::co_spawn(io, rx.recv(), asio::use_future);
  // One thread is enough, since a receive on a closed channel has nothing to wait for. The
  // coroutine ends inside run(), and get() below finds its result ready.
  io.run();
  EXPECT_EQ(next.get(), std::nullopt);
  EXPECT_TRUE(rx.close().empty());
}

TEST(Channel, TakeReadyAndTryRecvTakeWhatWaitsInOrderWithoutWaiting) {
  auto [tx, rx] = sync::channel<int>();
  EXPECT_TRUE(rx.take_ready(4).empty());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  for (int i = 1; i <= 6; ++i) tx.send(i);
  // The argument is an upper bound. Of 1 to 6 this takes 1, 2, 3, then try_recv() takes 4, and the
  // next call for three returns just 5 and 6.
  EXPECT_EQ(rx.take_ready(3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.take_ready(3), (std::vector<int>{5, 6}));
  EXPECT_TRUE(rx.take_ready(3).empty());
  { auto last = std::move(tx); }
  // An empty result looks the same here as it did with a live sender above. It is finished() that
  // tells an ended channel from one that is merely empty.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.finished());
}

TEST(Channel, CancelledReceiveLosesNothing) {
  Pool pool;
  auto [tx, rx] = sync::channel<int>();
  EXPECT_TRUE(still_waiting_after_20ms(pool, [&rx] { return rx.recv(); }));
  // The cancelled receive must have left the channel's waiting state. If it were still registered,
  // 9 could be handed to a coroutine that no longer wants it.
  tx.send(9);
  // The receive wins against a long timer, and the timer branch ends at once.
  auto got = pool.spawn([&rx]() -> asio::awaitable<std::optional<int>> {
    auto r = co_await (rx.recv() || hm_test::async_sleep(10s));
    co_return std::get<0>(r);
  });
  // Five seconds is less than the ten of the losing timer, so being ready here proves that the
  // timer was cancelled and not waited out.
  EXPECT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), 9);
}

// ready() takes nothing: it returns at once while a message waits, and
// otherwise with the next send or the last sender's end; a stop ends it as
// it ends a receive.
TEST(Channel, ReadyWaitsForAMessageOrTheSendersEndAndTakesNothing) {
  Pool pool;
  auto [tx, rx] = sync::channel<int>();
  EXPECT_TRUE(still_waiting_after_20ms(pool, [&rx] { return rx.ready(); }));
  // It may or may not have begun to wait when 7 is sent. Either order must end it, since ready()
  // also returns when a message is there already.
  auto woken = pool.spawn(rx.ready());
  tx.send(7);
  EXPECT_EQ(woken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool.spawn(rx.ready()).wait_for(5s), std::future_status::ready) << "a message waits";
  // Takes the 7 out, so that the next ready() can end only through the sender's going.
  EXPECT_EQ(rx.try_recv(), 7);
  auto ended = pool.spawn(rx.ready());
  { auto last = std::move(tx); }
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(rx.finished());
}

// A receiver that waits with a callback: called once for each wait, only
// when a message waits or the senders are gone, and on the executor given;
// a wait left behind by a receiver that went still ends with the senders,
// so the io_context is not kept running by it.
TEST(Channel, WhenReadyCallsBackOnceAMessageWaitsOrTheSendersAreGone) {
  struct Case {
    const char* name;
    bool sent_before;  // a message waits already when the wait starts
    bool send_after;   // else the last sender goes
    bool receiver_gone;
  };
  const Case cases[] = {
      {"waiting already", true, false, false},
      {"sent later", false, true, false},
      {"senders gone later", false, false, false},
      {"receiver gone, then the senders", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No other thread runs this context, so handlers run only inside poll() and run() below, and
    // the plain calls and on_strand need no lock.
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [tx, rx] = sync::channel<int>();
    std::optional<sync::Sender<int>> sender(std::move(tx));
    if (c.sent_before) sender->send(1);
    int calls = 0;
    bool on_strand = false;
    rx.when_ready(strand, [&] {
      ++calls;
      on_strand = strand.running_in_this_thread();
    });
    // Runs what is ready without blocking. With a message already sent this makes the callback; in
    // the other cases it must find nothing to call.
    io.poll();
    if (!c.sent_before) {
      EXPECT_EQ(calls, 0) << "called before anything came";
      io.restart();
      // Destroys the receiver while its wait is pending. The callback is still expected once,
      // after the sender is reset below.
      if (c.receiver_gone) {
        auto gone = std::move(rx);
      }
      if (c.send_after) {
        sender->send(2);
      } else {
        sender.reset();
      }
    }
    // An io_context that ran out of work stays stopped, and run() would then return at once
    // without calling a handler.
    io.restart();
    io.run();  // returns only once the wait is over
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(on_strand);
    if (!c.receiver_gone) {
      // The optional is empty just in the case where the last sender was reset and no message
      // came, so finished() must be true there and false after a send, where the sender is still
      // held.
      EXPECT_EQ(rx.finished(), !sender);
    }
  }
}

// Whether a waiter woken by `send`, called in a handler of a pool whose other
// threads are idle, ran on that handler's thread and only once it had
// returned (a posted wake-up would have another thread run it at once).
template <class Wait, class Send>
std::pair<bool, bool> where_a_deferred_waiter_resumes(Wait wait, Send send) {
  Pool pool;
  std::atomic<bool> waiting{false};
  std::atomic<bool> handler_done{false};
  auto got = pool.spawn([&wait, &waiting, &handler_done]() -> asio::awaitable<std::pair<bool, bool>> {
    waiting = true;
    auto waited = wait();
    std::optional<std::thread::id> sender = co_await std::move(waited);
    // First, whether the waiter resumed on the thread whose id was sent; second, whether the
    // sending handler had already returned from its sleep.
    co_return std::pair{sender == std::this_thread::get_id(), handler_done.load()};
  });
  EXPECT_TRUE(hm_test::eventually([&] { return waiting.load(); }));
  // The flag is set before the coroutine suspends, so this pause gives it time to be really
  // waiting when the send comes.
  std::this_thread::sleep_for(20ms);
  asio::post(pool.io(), [&send, &handler_done] {
    send(std::this_thread::get_id());
    // Keeps the sending thread busy while the others are idle. A waiter resumed elsewhere would
    // run during this sleep and read handler_done as false.
    std::this_thread::sleep_for(50ms);
    handler_done = true;
  });
  return got.get();
}

// The upstream client's answers go this way: the waiting receiver runs on the
// sending handler's thread once that handler returns, though other threads of
// the pool are idle.
TEST(Channel, DeferredSendResumesTheReceiverOnTheSendingThreadAfterItsHandler) {
  auto [tx, rx] = sync::channel<std::thread::id>();
  auto wait = [&rx] { return rx.recv(); };
  auto send = [&tx](std::thread::id id) { tx.send_deferred(id); };
  EXPECT_EQ(where_a_deferred_waiter_resumes(wait, send), std::pair(true, true));
}

// The supervisor's answers go this way too; a second send finds the reply
// spent.
TEST(Reply, DeferredSendResumesTheReceiverOnTheSendingThreadAfterItsHandler) {
  auto [tx, rx] = sync::reply<std::thread::id>();
  // Plain bools are enough: they are written in a pool handler, and the helper's Pool joins its
  // threads before the helper returns and the test reads them.
  bool first_sent = false;
  bool second_sent = true;
  auto wait = [&rx] { return sync::reply_if_sent(rx); };
  auto send = [&tx, &first_sent, &second_sent](std::thread::id id) {
    first_sent = tx.send_deferred(id);
    second_sent = tx.send_deferred(id);
  };
  EXPECT_EQ(where_a_deferred_waiter_resumes(wait, send), std::pair(true, true));
  EXPECT_TRUE(first_sent);
  EXPECT_FALSE(second_sent);
}

// ---------------------------------------------------------------------------

TEST(Pace, RoomAtOnceBelowTheLimitThenOnlyOnceHalfOfItIsFree) {
  Pool pool;
  sync::Pace pace(8);
  std::vector<sync::PaceHold> holds;
  for (int i = 0; i < 7; ++i) {
    holds.push_back(pace.hold());
    // Returns at once with 1 to 7 counts held. room() adds no count of its own, as the total of 8
    // below shows; only holds do.
    pool.spawn(pace.room()).get();
  }
  // The eighth hold reaches the limit, so a room() that starts now has to wait.
  holds.push_back(pace.hold());
  EXPECT_EQ(pace.held(), 8u);
  std::atomic<bool> roomy{false};
  auto waiting = pool.spawn([&]() -> asio::awaitable<void> {
    co_await pace.room();
    roomy = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(roomy);
  // Let go on other threads, each count once; a moved-from or empty hold
  // counts nothing.
  for (int i = 0; i < 3; ++i) {
    sync::PaceHold moved = std::move(holds.back());
    // Destroys the moved-from hold, which must not lower the count a second time. Three rounds
    // take the count from 8 to 5.
    holds.pop_back();
    std::thread([hold = std::move(moved)]() mutable { hold.release(); }).join();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pace.held(), 5u);
  // Half of 8 is 4, so with 5 still held the waiter stays blocked.
  EXPECT_FALSE(roomy) << "room came back before half the limit was free";
  // Still held back, although below the limit, until half of it is free.
  EXPECT_TRUE(still_waiting_after_20ms(pool, [&pace] { return pace.room(); }));
  // Takes one more count from an existing hold without asking for room, even while room is held
  // back: 5 becomes 6.
  sync::PaceHold another = holds.front().another();
  EXPECT_EQ(pace.held(), 6u);
  // Five holds are left in the vector, and dropping three takes the count from 6 to 3. That is
  // past the halfway mark, so the waiting coroutine may go on.
  holds.resize(2);
  EXPECT_EQ(pace.held(), 3u);
  // Assigning an empty hold releases the count held before, leaving the two in the vector.
  another = sync::PaceHold();
  waiting.get();
  EXPECT_TRUE(roomy);
  EXPECT_EQ(pace.held(), 2u);
  // Once free again, room is there at once below the limit.
  pool.spawn(pace.room()).get();
  EXPECT_FALSE(sync::PaceHold().another());
}

// ---------------------------------------------------------------------------

// Every element equal: a torn copy would mix two writes.
using Block = std::vector<std::uint64_t>;
// An empty block counts as uniform, since the loop never reaches front().
bool uniform(const Block& b) {
  for (auto v : b)
    if (v != b.front()) return false;
  return true;
}

TEST(Watch, NeverShowsATornValueAndKeepsTheLastOne) {
  static constexpr std::uint64_t kWrites = 5000;
  Pool pool;
  // In an optional so that the writer thread can end the watch by destroying it. The 512 words
  // make each copy long enough for a missing lock to show as mixed values.
  std::optional<sync::Watch<Block>> watch(std::in_place, Block(512, 0));

  std::vector<std::future<std::uint64_t>> readers;
  for (int r = 0; r < 4; ++r) {
    // Subscribing happens here, in the capture and before the writer starts, so the initial 0
    // counts as seen and the first value delivered is at least 1.
    readers.push_back(pool.spawn([rx = watch->subscribe()]() mutable -> asio::awaitable<std::uint64_t> {
      std::uint64_t last = 0;
      while (auto b = co_await rx.changed()) {
        EXPECT_TRUE(uniform(*b));
        // Readers may skip values when the writer is faster, but must never get the same one twice
        // or an older one.
        EXPECT_GT(b->front(), last);
        last = b->front();
      }
      co_return last;
    }));
  }
  std::atomic<bool> writing = true;
  std::thread getter([rx = watch->subscribe(), &writing]() mutable {
    while (writing) ASSERT_TRUE(uniform(rx.get()));
  });
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= kWrites; ++i) watch->set(Block(512, i));
    // Ends the readers' loops. Each must still have received the last write, which is why their
    // results are compared with kWrites.
    watch.reset();
  });
  writer.join();
  writing = false;
  getter.join();
  for (auto& r : readers) EXPECT_EQ(r.get(), kWrites);
}

TEST(Watch, ChangedGivesTheLatestUnseenValueThenEndsWithTheWriter) {
  Pool pool;
  std::optional<sync::Watch<int>> watch(std::in_place, 0);
  watch->set(1);
  auto rx = watch->subscribe();  // 1 counts as seen
  EXPECT_TRUE(still_waiting_after_20ms(pool, [&rx] { return rx.changed(); }));
  watch->set(2);
  // Replaces 2 before anyone looked, so changed() delivers 3 alone. The watch is destroyed next,
  // and 3 must still arrive before the end is reported.
  watch->set(3);
  watch.reset();
  auto seen = pool.spawn([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> all;
    while (auto v = co_await rx.changed()) all.push_back(*v);
    co_return all;
  });
  EXPECT_EQ(seen.get(), std::vector<int>{3});
  EXPECT_EQ(rx.get(), 3);
}

// ---------------------------------------------------------------------------

TEST(Broadcast, ReceiverThatFellBehindIsToldItLaggedThenContinues) {
  Pool pool;
  std::optional<sync::Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  // Ten messages into a buffer of four push out 0 to 5. The receiver first hears that it missed
  // six, then gets 6 to 9, then the close.
  for (int i = 0; i < 10; ++i) tx->send(i);
  tx.reset();
  auto got = pool.spawn([&rx]() -> asio::awaitable<std::vector<sync::Received<int>>> {
    std::vector<sync::Received<int>> all;
    for (;;) {
      auto m = co_await rx.recv();
      all.push_back(m);
      if (std::holds_alternative<sync::Closed>(all.back())) co_return all;
    }
  });
  using R = sync::Received<int>;
  EXPECT_EQ(got.get(), (std::vector<R>{R(sync::Lagged{6}), R(6), R(7), R(8), R(9), R(sync::Closed{})}));
}

TEST(Broadcast, ConcurrentReceiversAccountForEveryMessageInOrder) {
  static constexpr std::uint64_t kMessages = 20000;
  Pool pool;
  std::optional<sync::Broadcast<std::uint64_t>> tx(std::in_place, 64);
  std::vector<std::future<std::uint64_t>> receivers;
  for (int r = 0; r < 4; ++r) {
    // The subscription is made in this thread before the sender starts, so each receiver has to
    // account for the messages from 0 on. Only the first one is slowed down.
    receivers.push_back(pool.spawn([rx = tx->subscribe(), slow = r == 0]() mutable -> asio::awaitable<std::uint64_t> {
      std::uint64_t expected = 0;
      std::uint64_t lagged = 0;
      for (;;) {
        auto m = co_await rx.recv();
        if (std::holds_alternative<sync::Closed>(m)) break;
        if (auto* l = std::get_if<sync::Lagged>(&m)) {
          // Skips the gap, so that the next message is checked against its true position: at 100,
          // a lag of 30 means that 130 must come next.
          expected += l->missed;
          lagged += l->missed;
          continue;
        }
        EXPECT_EQ(std::get<std::uint64_t>(m), expected);
        ++expected;
        if (slow && expected % 50 == 0) co_await hm_test::async_sleep(1ms);
      }
      // Messages received and messages reported missed add up to exactly what was sent, so none
      // vanished unreported.
      EXPECT_EQ(expected, kMessages);
      co_return lagged;
    }));
  }
  std::thread sender([&] {
    for (std::uint64_t i = 0; i < kMessages; ++i) tx->send(i);
    tx.reset();
  });
  sender.join();
  EXPECT_GT(receivers[0].get(), 0u) << "the slow receiver should have lagged";
  for (std::size_t r = 1; r < receivers.size(); ++r) receivers[r].get();
}

TEST(Broadcast, CapacityZeroIsRejected) { EXPECT_THROW(sync::Broadcast<int>(0), common::Error); }

// ---------------------------------------------------------------------------

TEST(Mutex, MutualExclusionAmongManyCoroutinesOnAThreadPool) {
  constexpr int kCoroutines = 64;
  constexpr int kRounds = 100;
  Pool pool;
  sync::Mutex mutex;
  std::atomic<int> inside = 0;
  int counter = 0;  // deliberately not atomic: only the lock protects it
  std::vector<std::future<void>> all;
  for (int c = 0; c < kCoroutines; ++c) {
    all.push_back(pool.spawn([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.lock();
        // fetch_add returns the count before the addition, so 0 means no other coroutine is
        // between lock and unlock.
        EXPECT_EQ(inside.fetch_add(1), 0);
        int seen = counter;
        // Suspends between the read and the write while holding the lock. Without exclusion
        // another coroutine would read the same value here and one increment would be lost.
        co_await yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }));
  }
  for (auto& f : all) f.get();
  EXPECT_EQ(counter, kCoroutines * kRounds);
}

asio::awaitable<void> take_in_turn(sync::Mutex& mutex, std::vector<int>& order, int waiter) {
  auto guard = co_await mutex.lock();
  order.push_back(waiter);
  co_await yield();
}

// Holds the lock while the eight waiters queue up, and releases it only when this coroutine ends.
// Were it free earlier, the first ones would take it without queueing and the order would prove
// less.
asio::awaitable<void> queue_waiters(common::TaskGroup& tasks, sync::Mutex& mutex, std::vector<int>& order) {
  auto held = co_await mutex.lock();
  for (int w = 0; w < 8; ++w) {
    tasks.spawn(take_in_turn(mutex, order, w));
    for (int k = 0; k < 4; ++k) co_await yield();  // let it queue before the next one
  }
}

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  // A single thread makes the order of arrival predictable, which a Pool would not.
  asio::io_context io;
  common::TaskGroup tasks(io.get_executor(), "test");
  sync::Mutex mutex;
  std::vector<int> order;
  tasks.spawn(queue_waiters(tasks, mutex, order));
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

asio::awaitable<void> lock_and_hand_over(sync::Mutex& mutex, sync::ReplySender<sync::Mutex::Guard> to) {
  auto guard = co_await mutex.lock();
  // The lock's ownership moves with the guard, so the mutex stays locked after this coroutine has
  // ended, until the receiver unlocks.
  to.send(std::move(guard));
}

TEST(Mutex, CancelledLockNeverTakesTheLock) {
  Pool pool;
  common::TaskGroup tasks(pool.io().get_executor(), "test");
  sync::Mutex mutex;
  auto result = pool.spawn([&]() -> asio::awaitable<std::string> {
    auto held = co_await mutex.lock();
    // This coroutine holds the lock itself, so the attempt can only lose to the timer and be
    // cancelled while queued.
    auto r = co_await (mutex.lock() || hm_test::async_sleep(20ms));
    if (r.index() != 1) co_return "lock won while held";
    auto [tx, rx] = sync::reply<sync::Mutex::Guard>();
    tasks.spawn(lock_and_hand_over(mutex, std::move(tx)));
    co_await hm_test::async_sleep(10ms);
    // Hands the lock to the next waiter. If the cancelled attempt were still in the queue, it
    // could take the lock and the reply below would never come.
    held.unlock();
    auto guard = co_await rx.get();  // the queued waiter, not the cancelled one, has it
    if (!guard) co_return "no guard";
    guard.unlock();
    // The timer bounds the wait, so a lock that was never given back shows as a message instead of
    // a hang.
    auto again = co_await (mutex.lock() || hm_test::async_sleep(5s));
    co_return again.index() == 0 ? "ok" : "lock leaked";
  });
  EXPECT_EQ(result.get(), "ok");
}

}  // namespace
