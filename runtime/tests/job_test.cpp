/*
 * Checks the two ways back from work done elsewhere: a job's result sent as a message through a
 * channel, and an answer awaited up to a deadline. The tasks run on the runtime's threads while
 * the test thread blocks on a promise, which keeps the locals they capture by reference alive.
 */
#include "runtime/job.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

// Both results come back, the second waiting for room on a queue that holds one.
TEST(Job, ItsResultComesBackAsAMessage) {
  Runtime rt(2, 2);
  Channel<std::string> done(1);
  auto wrap = [](Result<int>& r) {
    return r ? std::to_string(*r) : fmt::format("{:#}", r.error());
  };
  start_job(
      rt.executor(), rt.blocking_pool(), [] { return 42; }, done.sender, wrap, "answer");
  start_job(
      rt.executor(), rt.blocking_pool(), []() -> int { throw std::runtime_error("disk gone"); },
      done.sender, wrap, "inventory");
  // The jobs' own senders must be the last ones, or the reader's recv() would never report the end
  // and its loop would not finish.
  done.sender = {};
  std::this_thread::sleep_for(200ms);  // both jobs done before anything is read
  std::vector<std::string> got;
  std::promise<void> finished;
  spawn_detached(
      rt.make_strand(),
      [&]() -> Task<void> {
        for (;;) {
          auto m = co_await done.receiver.recv();
          if (!m) break;
          got.push_back(std::move(*m));
        }
        finished.set_value();
      },
      "reader");
  finished.get_future().get();
  // Either job may finish first, so the order of arrival is not checked.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"42", "inventory failed: disk gone"}));
}

TEST(Job, AnAnswerIsAwaitedUntilTheDeadline) {
  Runtime rt(2, 1);
  auto clock = real_clock();
  std::promise<void> finished;
  spawn_detached(
      rt.make_strand(),
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Channel<int> answered(1);
        (void)answered.sender.try_send(7);
        auto a = co_await answer_within(ex, *clock, answered.receiver, Clock::duration(10s));
        EXPECT_EQ(a, (std::expected<int, NoAnswer>(7)));

        // Its sender stays alive in this frame, so only the 20 ms deadline can end the wait.
        Channel<int> silent(1);
        auto t = co_await answer_within(ex, *clock, silent.receiver, Clock::duration(20ms));
        EXPECT_EQ(t, (std::expected<int, NoAnswer>(std::unexpected(NoAnswer::TimedOut))));

        Channel<int> gone(1);
        // With no sender left the wait ends as Closed, not as a timeout.
        gone.sender = {};
        auto c = co_await answer_within(ex, *clock, gone.receiver, Clock::duration(10s));
        EXPECT_EQ(c, (std::expected<int, NoAnswer>(std::unexpected(NoAnswer::Closed))));
        finished.set_value();
      },
      "waiter");
  finished.get_future().get();
}

}  // namespace
}  // namespace velmora::runtime
