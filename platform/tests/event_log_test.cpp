#include "platform/testing/event_log.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

TEST(EventLog, WaitEndsWhenAnotherThreadPushesWhatItWaitsFor) {
  EventLog<std::string> log;
  std::thread pusher([&] {
    for (int i = 0; i < 100; ++i)
      log.push(std::to_string(i));
  });
  EXPECT_TRUE(log.wait_for(
      10s, [](const std::vector<std::string>& e) { return !e.empty() && e.back() == "99"; }));
  pusher.join();
  auto seen = log.snapshot();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(seen[i], std::to_string(i));
}

TEST(EventLog, WaitIsBoundedAndTakeEmptiesTheLog) {
  EventLog<int> log;
  EXPECT_EQ(log.push(1), 1u);
  EXPECT_EQ(log.push(2), 2u);
  EXPECT_TRUE(log.wait_for_count(2, 0ms));
  EXPECT_FALSE(log.wait_for_count(3, 20ms));
  EXPECT_EQ(log.take(), (std::vector<int>{1, 2}));
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(log.snapshot().empty());
}

}  // namespace
}  // namespace velmora::testing
