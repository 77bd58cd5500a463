// The wait for room on a data channel: what goes at once, what waits, what counts as reading and
// when a viewer has stopped reading.
#include "agent/files/room.hpp"

#include <gtest/gtest.h>

namespace velmora::files {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFull = kChannelBufferCap + 1;

struct Step {
  std::size_t buffered;
  Clock::duration at;      // from the start
  std::optional<bool> go;  // none: the error
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ChannelRoom, GoesWaitsOrFindsTheViewerStoppedReading) {
  const std::vector<Case> cases{
      {"up to the cap goes at once", {{0, 0s, true}, {kChannelBufferCap, 0s, true}}},
      {"above the cap waits", {{kFull, 0s, false}, {kFull, 9s, false}}},
      {"no progress for the limit", {{kFull, 0s, false}, {kFull, 10s, std::nullopt}}},
      {"more buffered is no progress", {{kFull, 0s, false}, {kFull + 9, 10s, std::nullopt}}},
      {"less buffered is progress",
       {{kFull + 9, 0s, false},
        {kFull + 5, 9s, false},
        {kFull + 5, 18s, false},
        {kFull + 5, 19s, std::nullopt}}},
      {"room ends the wait", {{kFull, 0s, false}, {0, 9s, true}}},
  };
  const auto start = Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    ChannelRoom room("file", 10s);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto go = room.check(s.buffered, start + s.at);
      if (s.go) {
        ASSERT_TRUE(go) << c.name << ", step " << i << ": " << go.error().what();
        EXPECT_EQ(*go, *s.go) << c.name << ", step " << i;
      } else {
        EXPECT_FALSE(go) << c.name << ", step " << i;
      }
    }
  }
}

TEST(ChannelRoom, TheErrorNamesTheChannelAndHowLongTheViewerStoppedReading) {
  const auto start = Clock::time_point{} + 1h;
  ChannelRoom room("control", 2s);
  ASSERT_EQ(room.check(kFull, start), false);
  auto go = room.check(kFull, start + 2500ms);
  ASSERT_FALSE(go);
  EXPECT_EQ(go.error().what(), "the viewer stopped reading the control channel for 2500 ms");
}

TEST(ChannelRoom, AMessageSentStartsTheNextWaitAfresh) {
  const auto start = Clock::time_point{} + 1h;
  ChannelRoom room("file", 10s);
  ASSERT_EQ(room.check(kFull, start), false);
  ASSERT_EQ(room.check(0, start + 9s), true);
  room.restart();
  // Without restart() this would be the old wait's tenth second.
  ASSERT_EQ(room.check(kFull, start + 10s), false);
  EXPECT_EQ(room.check(kFull, start + 19s), false);
  EXPECT_FALSE(room.check(kFull, start + 20s));
}

}  // namespace
}  // namespace velmora::files
