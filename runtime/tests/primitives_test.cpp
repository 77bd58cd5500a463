/*
 * Checks channels, wake-ups, source selection and the runtime's tasks. The single-threaded tests
 * drive an io context by hand: settle() lets the tasks go as far as they can, so a test can look
 * at a waiting task before it posts the event that frees it; run() carries one task to its end.
 * The tests that use a Runtime work on real threads and block on a promise instead.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

// Runs ready handlers until none is left (parked waits keep the context busy, so run() would
// not return).
void settle(asio::io_context& io) {
  while (io.poll() != 0) {
  }
  // A context that ran out of work counts as stopped, and later calls would return without running
  // anything until it is restarted.
  io.restart();
}

// Runs `task` to its end on `io` and returns its value.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  // On failure `v` is merely default-constructed, so it is taken only when `e` is null. The
  // references stay good because the loop below does not leave before the handler has run.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
    done = true;
  });
  // The task must be able to finish by handlers of `io` alone, else this loop does not end.
  while (!done)
    io.run_one();
  // Other tasks woken by this one may still have ready handlers; they run before the caller checks
  // their effects.
  settle(io);
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

void run(asio::io_context& io, Task<void> task) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done)
    io.run_one();
  settle(io);
  if (failure) std::rethrow_exception(failure);
}

TEST(Channel, OffersUntilFullAndKeepsOrder) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.sender.try_send(1));
  EXPECT_TRUE(ch.sender.try_send(2));
  EXPECT_EQ(ch.sender.try_send(3).error(), SendError::Full);
  EXPECT_EQ(ch.receiver.try_recv().value(), 1);
  // One message taken frees one place: the queue now holds 2 and 4, in that order.
  EXPECT_TRUE(ch.sender.try_send(4));
  EXPECT_EQ(ch.receiver.try_recv().value(), 2);
  EXPECT_EQ(ch.receiver.try_recv().value(), 4);
  EXPECT_EQ(ch.receiver.try_recv().error(), RecvError::Empty);
}

TEST(Channel, WaitingSendersGetRoomInTheOrderTheyCame) {
  asio::io_context io;
  Channel<int> ch(1);
  ASSERT_TRUE(ch.sender.try_send(0));
  std::vector<int> sent;
  for (int i = 1; i <= 3; ++i) {
    // The closure is passed uncalled, so co_spawn keeps it, with its sender and `i`, for as long
    // as the coroutine runs.
    asio::co_spawn(
        io,
        [&, i, tx = ch.sender]() mutable -> Task<void> {
          EXPECT_TRUE(co_await tx.send(i));
          sent.push_back(i);
        },
        asio::detached);
  }
  settle(io);
  EXPECT_TRUE(sent.empty());  // all three wait for room
  EXPECT_EQ(ch.sender.try_send(9).error(), SendError::Full);

  // The closure is a temporary, but it lives to the end of the full-expression, run() included, so
  // the coroutine can use its captures.
  std::vector<int> got = run(io, [&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    // Each read frees the one place for the next waiting sender: 0 was queued, then 1, 2 and 3
    // move up.
    for (int i = 0; i < 4; ++i)
      out.push_back(*co_await ch.receiver.recv());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, LastSenderGoneLetsTheReceiverDrainThenEnds) {
  asio::io_context io;
  Channel<std::string> ch(4);
  auto second = ch.sender;
  ASSERT_TRUE(ch.sender.try_send("a"));
  ch.sender = Sender<std::string>();
  EXPECT_FALSE(ch.receiver.senders_gone());
  ASSERT_TRUE(second.try_send("b"));
  { auto gone = std::move(second); }
  EXPECT_TRUE(ch.receiver.senders_gone());
  auto got = run(io, [&]() -> Task<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    for (int i = 0; i < 3; ++i)
      out.push_back(co_await ch.receiver.recv());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"a", "b", std::nullopt}));
}

TEST(Channel, ParkedReceiverWakesWhenTheLastSenderGoes) {
  asio::io_context io;
  Channel<int> ch(1);
  // Two layers: the outer is empty until recv() returns, the inner is empty when the queue has
  // ended.
  std::optional<std::optional<int>> got;
  asio::co_spawn(
      io, [&]() -> Task<void> { got = co_await ch.receiver.recv(); }, asio::detached);
  settle(io);
  EXPECT_FALSE(got);
  asio::post(io, [&] { ch.sender = Sender<int>(); });
  settle(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Channel, ParkedReceiverTakesAMessageSentLater) {
  asio::io_context io;
  Channel<std::string> ch(1);
  std::optional<std::optional<std::string>> got;
  asio::co_spawn(
      io, [&]() -> Task<void> { got = co_await ch.receiver.recv(); }, asio::detached);
  settle(io);
  EXPECT_FALSE(got);
  asio::post(io, [&] { ASSERT_TRUE(ch.sender.try_send(std::string(100, 'x'))); });
  settle(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(100, 'x'));
}

TEST(Channel, ReceiverGoneClosesForEverySender) {
  asio::io_context io;
  auto ch = std::make_unique<Channel<int>>(1);
  auto tx = ch->sender;
  ASSERT_TRUE(tx.try_send(1));
  std::optional<bool> waited;
  asio::co_spawn(
      io, [&, tx]() mutable -> Task<void> { waited = co_await tx.send(2); }, asio::detached);
  settle(io);
  EXPECT_FALSE(waited);  // waits for room
  EXPECT_FALSE(tx.is_closed());
  asio::post(io, [&] { ch->receiver.close(); });
  settle(io);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);  // the waiting send sees the close
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).error(), SendError::Closed);
  EXPECT_EQ(Sender<int>().try_send(1).error(), SendError::Closed);
}

TEST(Channel, ManySendersOnManyThreadsLoseNothing) {
  Runtime rt(4, 1);
  Channel<std::pair<int, int>> ch(4);
  constexpr int kSenders = 6, kEach = 500;
  for (int s = 0; s < kSenders; ++s) {
    // Called at once, so the closure dies early; sender and number are parameters, which the
    // coroutine frame holds, and not captures.
    spawn_detached(
        rt.make_strand(),
        [](Sender<std::pair<int, int>> tx, int s) -> Task<void> {
          for (int i = 0; i < kEach; ++i)
            co_await tx.send({s, i});
        }(ch.sender, s),
        "sender");
  }
  // The receiver sees the end only when the six tasks' copies are the last senders and have gone.
  ch.sender = {};
  std::promise<std::vector<int>> result;
  spawn_detached(
      rt.make_strand(),
      [&]() -> Task<void> {
        std::vector<int> next(kSenders, 0);
        int total = 0;
        for (;;) {
          auto m = co_await ch.receiver.recv();
          if (!m) break;
          // Messages of different senders may mix; the rule is that each sender's own numbers come
          // as 0, 1, 2 and so on.
          EXPECT_EQ(m->second, next[m->first]) << "order of sender " << m->first;
          next[m->first] = m->second + 1;
          ++total;
        }
        result.set_value({total});
      },
      "receiver");
  EXPECT_EQ(result.get_future().get(), (std::vector<int>{kSenders * kEach}));
}

TEST(Channel, ATaskParkedOnItsOwnQueueIsFreedWithItsContext) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    asio::io_context io;
    // The closure takes over the only strong reference, so `watch` tells whether the coroutine has
    // been freed.
    asio::co_spawn(
        io,
        [a = std::move(alive)]() -> Task<void> {
          Channel<int> ch(1);
          auto m = co_await ch.receiver.recv();  // never comes: this frame holds the sender
          (void)m;
        },
        asio::detached);
    settle(io);
    EXPECT_FALSE(watch.expired());
  }
  // Destroying the context destroyed the parked coroutine, although nothing ever completed its
  // wait.
  EXPECT_TRUE(watch.expired());
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  asio::io_context io;
  Notify n;
  EXPECT_FALSE(n.try_take());
  n.notify();
  n.notify();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());  // only one was kept

  n.notify();
  run(io, n.wait());  // the stored permit completes the wait at once
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, WakesAParkedWaiterWithoutStoringAPermit) {
  asio::io_context io;
  Notify n;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await n.wait();
        woke = true;
      },
      asio::detached);
  settle(io);
  EXPECT_FALSE(woke);
  asio::post(io, [&] { n.notify(); });
  settle(io);
  EXPECT_TRUE(woke);
  // The wake-up went to the waiter; a permit stored as well would wake the next wait for nothing.
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, CancelledWaitLeavesTheWakeUpStored) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Notify n;
  auto which = run(io, [&]() -> Task<std::size_t> {
    // Expires at once, so the wait on `n` loses and is cancelled; index 1 is the timer.
    asio::steady_timer t(co_await asio::this_coro::executor, 0s);
    auto r = co_await (n.wait() || t.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
  // Were the cancelled wait still registered, it would swallow this wake-up and try_take() would
  // fail.
  n.notify();
  EXPECT_TRUE(n.try_take());
}

TEST(Select, TakesTheFirstSourceThatBecomesReady) {
  asio::io_context io;
  Channel<int> ch(4);
  Notify n;
  auto ex = io.get_executor();
  Recv<int> rx(ch.receiver);
  Wake wake(n);
  auto clock = real_clock();
  // Without an instant or a period it is not ready until set() gives it one.
  Timer due(ex, *clock);
  Timer tick(ex, *clock, 1h);
  // A new interval is due at once and could be taken in place of the signal.
  tick.reset();
  Selector select;

  // Nothing ready: a post wakes the signal branch.
  asio::post(io, [&] { n.notify(); });
  EXPECT_EQ(run(io, select(rx, wake, due, tick)), &wake);

  // A message from another task.
  asio::co_spawn(
      io, [tx = ch.sender]() mutable -> Task<void> { co_await tx.send(7); }, asio::detached);
  EXPECT_EQ(run(io, select(rx, wake, due, tick)), &rx);
  EXPECT_EQ(rx.value, 7);

  // A due instant is taken once and cleared.
  due.set(clock->now());
  EXPECT_EQ(run(io, select(rx, wake, due, tick)), &due);
  EXPECT_FALSE(due.due());

  // A disabled source is never chosen, though ready.
  n.notify();
  wake.enabled = false;
  ASSERT_TRUE(ch.sender.try_send(8));
  EXPECT_EQ(run(io, select(rx, wake, due, tick)), &rx);
  // The permit is still there: a disabled source is not even polled, so nothing was taken from it.
  EXPECT_TRUE(n.try_take());

  // A closed queue is ready with no value.
  ch.sender = {};
  EXPECT_EQ(run(io, select(rx, wake, due, tick)), &rx);
  EXPECT_FALSE(rx.value);
}

// Sources put first are taken before any other whenever they are ready, however busy the rest.
TEST(Select, SourcesPutFirstGoBeforeTheRest) {
  asio::io_context io;
  Channel<int> busy(1000), rare(1000), rarer(1000);
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(busy.sender.try_send(i));
  Recv<int> rb(busy.receiver), rr(rare.receiver), rrr(rarer.receiver);
  std::array<Source*, 3> sources{&rrr, &rr, &rb};
  Selector select(42);
  run(io, [&]() -> Task<void> {
    for (int pass = 0; pass < 100; ++pass) {
      // On 10 of the 100 passes both rare queues get one message. They are taken in the order of
      // the array, ahead of the busy queue, which gives up just 90 of its 1000 and so stays ready
      // throughout.
      if (pass % 10 == 0) {
        EXPECT_TRUE(rare.sender.try_send(pass));
        EXPECT_TRUE(rarer.sender.try_send(pass));
        EXPECT_EQ(co_await select.select(sources, 2), &rrr);
        EXPECT_EQ(co_await select.select(sources, 2), &rr);
      } else {
        EXPECT_EQ(co_await select.select(sources, 2), &rb);
      }
    }
  }());
}

TEST(Select, IntervalTicksAtOnceThenAfterItsPeriod) {
  asio::io_context io;
  auto clock = real_clock();
  // A period of zero leaves the next tick at the time of the poll, so this one is ready each time.
  Timer zero(io.get_executor(), *clock, 0s);
  Timer hour(io.get_executor(), *clock, 1h);
  Selector select(1);
  EXPECT_TRUE(hour.poll());  // first tick is due at once
  EXPECT_FALSE(hour.poll());
  // The tick is an hour after the constructor's reading of the clock; the spare minute covers the
  // time passed since.
  EXPECT_GE(*hour.due(), clock->now() + 59min);
  EXPECT_EQ(run(io, select(hour, zero)), &zero);
}

TEST(Select, ServesEveryReadySourceInTurnAndLosesNoEvent) {
  asio::io_context io;
  Channel<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(a.sender.try_send(i));
    ASSERT_TRUE(b.sender.try_send(i));
  }
  Recv<int> ra(a.receiver), rb(b.receiver);
  Selector select(42);
  std::array<int, 2> count{};
  std::array<int, 2> next{};
  run(io, [&]() -> Task<void> {
    for (int pass = 0; pass < 1000; ++pass) {
      Source* ready = co_await select(ra, rb);
      const std::size_t i = ready == &ra ? 0 : 1;
      auto& v = i == 0 ? ra.value : rb.value;
      EXPECT_EQ(*v, next[i]++);  // the other source's message stays queued
      ++count[i];
    }
  }());
  // A fair draw gives about 500 each; a fixed order of polling would give 1000 and 0.
  EXPECT_GT(count[0], 400);
  EXPECT_GT(count[1], 400);
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndFailuresBecomeErrors) {
  Runtime rt(2, 2);
  std::promise<void> done;
  spawn_detached(
      rt.make_strand(),
      [&]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto r =
            co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
        EXPECT_TRUE(r.has_value());
        EXPECT_NE(*r, caller);
        auto v = co_await run_blocking(rt.blocking_pool(), [] {});
        EXPECT_TRUE(v.has_value());
        auto bad = co_await run_blocking(
            rt.blocking_pool(), []() -> int { throw std::runtime_error("disk gone"); },
            "inventory");
        EXPECT_EQ(fmt::format("{:#}", bad.error()), "inventory failed: disk gone");
        done.set_value();
      },
      "test");
  done.get_future().get();
}

TEST(Runtime, ATaskThatThrowsEndsAlone) {
  Runtime rt(2, 1);
  spawn_detached(
      rt.executor(),
      []() -> Task<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine; without it the throw would happen at
        // the call, on the test's thread, before anything is spawned.
        co_return;
      }(),
      "faulty");
  std::promise<int> other;
  spawn_detached(
      rt.executor(),
      [&]() -> Task<void> {
        other.set_value(1);
        co_return;
      },
      "other");
  // The value comes only if the faulty task left the runtime's threads running.
  EXPECT_EQ(other.get_future().get(), 1);
}

}  // namespace
}  // namespace velmora::runtime
