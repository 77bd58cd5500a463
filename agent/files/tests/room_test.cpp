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
  Clock::duration at;                 // from the start
  std::optional<bool> go;             // none: the error
  std::size_t message = kUsefulRead;  // the size of the message that waits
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
      {"reading a useful amount is progress",
       {{kFull + 2 * kUsefulRead, 0s, false},
        {kFull + kUsefulRead, 9s, false},
        {kFull + kUsefulRead, 18s, false},
        {kFull + kUsefulRead, 19s, std::nullopt}}},
      {"reading the waiting message's size is progress",
       {{kFull + 900, 0s, false, 100},
        {kFull + 800, 9s, false, 100},
        {kFull + 800, 18s, false, 100},
        {kFull + 800, 19s, std::nullopt, 100}}},
      {"a useful amount read in small steps is progress",
       {{kFull + kUsefulRead, 0s, false},
        {kFull + kUsefulRead / 2, 5s, false},
        {kFull, 9s, false},
        {kFull, 18s, false},
        {kFull, 19s, std::nullopt}}},
      {"a byte now and then is no progress",
       {{kFull + 100, 0s, false}, {kFull + 99, 9s, false}, {kFull + 98, 10s, std::nullopt}}},
      {"less than the waiting message is no progress",
       {{kFull + 900, 0s, false, 100},
        {kFull + 801, 9s, false, 100},
        {kFull + 801, 10s, std::nullopt, 100}}},
      {"room ends the wait", {{kFull, 0s, false}, {0, 9s, true}}},
  };
  const auto start = Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    ChannelRoom room("file", 10s);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto go = room.check(s.buffered, start + s.at, s.message);
      if (s.go) {
        ASSERT_TRUE(go) << c.name << ", step " << i << ": " << go.error().what();
        EXPECT_EQ(*go, *s.go) << c.name << ", step " << i;
      } else {
        EXPECT_FALSE(go) << c.name << ", step " << i;
      }
    }
  }
}

// A viewer that lets its window open by one byte just inside every stall limit has stopped
// reading all the same.
TEST(ChannelRoom, AByteReadEvery29SecondsDoesNotKeepTheWaitAlive) {
  const auto start = Clock::time_point{} + 1h;
  ChannelRoom room("file", kStallLimit);
  std::size_t buffered = kFull + 1000;
  ASSERT_EQ(room.check(buffered, start, 200), false);
  ASSERT_EQ(room.check(--buffered, start + 29s, 200), false);
  auto go = room.check(--buffered, start + 58s, 200);
  ASSERT_FALSE(go);
  EXPECT_EQ(go.error().what(), "the viewer stopped reading the file channel for 58000 ms");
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
