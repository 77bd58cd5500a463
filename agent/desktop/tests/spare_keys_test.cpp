// The lending of spare keycodes on its own, on plain time points.
#include "agent/desktop/src/spare_keys.hpp"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(SpareKeys, EverySpareIsUsedBeforeOneIsRebound) {
  SpareKeys s({30, 20, 10});
  EXPECT_EQ(s.next_free(), Clock::time_point::min());
  EXPECT_FALSE(s.bindings_end());
  for (std::uint32_t ks : {0x1000001u, 0x1000002u, 0x1000003u}) {
    auto p = s.take(ks, t0);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->rebound);
    EXPECT_EQ(s[p->index].keysym, ks);
  }
  // A keysym a spare holds goes to that spare again, without rebinding.
  auto again = s.take(0x1000002, t0 + 5ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, 1u);
  EXPECT_FALSE(again->rebound);
  // Every spare is held: a fourth character waits.
  EXPECT_FALSE(s.take(0x1000004, t0 + 10ms));
  EXPECT_EQ(s.next_free(), t0 + SpareKeys::kHold);
  EXPECT_EQ(s.bindings_end(), t0 + 5ms + SpareKeys::kHold);
}

TEST(SpareKeys, ABindingIsHeldTwoSecondsAfterItsLastPressAndTheOldestGoesFirst) {
  SpareKeys s({10, 11, 12});
  ASSERT_TRUE(s.take(0x1000001, t0));         // spare 0
  ASSERT_TRUE(s.take(0x1000002, t0 + 10ms));  // spare 1
  ASSERT_TRUE(s.take(0x1000003, t0 + 20ms));  // spare 2
  s.pressed(0, t0 + 30ms);                    // spare 0 pressed again
  struct Step {
    Clock::duration at;
    std::optional<std::size_t> spare;  // where the next new character goes; none: it waits
  };
  const Step steps[] = {
      {1999ms, std::nullopt},
      {2009ms, std::nullopt},
      {2010ms, 1},  // the least recently pressed
      {2015ms, std::nullopt},
      {2020ms, 2},
      {2025ms, std::nullopt},
      {2030ms, 0},
  };
  std::uint32_t ks = 0x1000100;
  for (const Step& step : steps) {
    auto p = s.take(++ks, t0 + step.at);
    ASSERT_EQ(p.has_value(), step.spare.has_value()) << step.at.count();
    if (p) {
      EXPECT_EQ(p->index, *step.spare);
      EXPECT_TRUE(p->rebound);
      EXPECT_EQ(s[p->index].keysym, ks);
    }
  }
  // Long after, every spare is free; the oldest press is rebound first.
  s.pressed(2, t0 + 9s);
  s.pressed(0, t0 + 8s);
  s.pressed(1, t0 + 10s);
  auto p = s.take(0x1000200, t0 + 20s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->index, 0u);
  EXPECT_EQ(s.bindings_end(), t0 + 20s + SpareKeys::kHold);
  EXPECT_EQ(s.unbind(), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_FALSE(s.bindings_end());
  EXPECT_TRUE(s.contains(11));
  EXPECT_FALSE(s.contains(13));
}

}  // namespace
}  // namespace velmora::desktop
