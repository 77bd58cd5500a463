#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log_setup.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/fork.hpp"

namespace velmora::log {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(LogRepeats, OneEventPerIntervalCarriesTheCountHeldBack) {
  Repeats r(10s);
  const Repeats::TimePoint t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> passed;
  };
  const Step steps[] = {
      {0ms, 0},     {1ms, std::nullopt},     {5000ms, std::nullopt}, {9999ms, std::nullopt},
      {10000ms, 3}, {10001ms, std::nullopt}, {30000ms, 1},           {45000ms, 0},
  };
  for (const auto& s : steps)
    EXPECT_EQ(r.pass(t0 + s.at), s.passed) << s.at.count();
}

// A flood of one event writes one line per interval, the next one with the count.
TEST(LogRepeats, AFloodWritesOneLineWithTheCount) {
  velmora::testing::TempDir dir;
  auto child = velmora::testing::run_forked(dir.path(), [] {
    if (!install({Filter::defaults(), nullptr, nullptr, false})) return 10;
    Repeats r(1s);
    const Repeats::TimePoint t0{};
    for (int i = 0; i < 100000; ++i)
      r.event(Level::Warn, "agent::peer", t0 + std::chrono::microseconds(i), {{"stream", 3}},
              "dropping a message");
    r.event(Level::Warn, "agent::peer", t0 + 2s, {}, "dropping a message");
    return 0;
  });
  ASSERT_EQ(child.code, 0);
  EXPECT_EQ(std::count(child.out.begin(), child.out.end(), '\n'), 2) << child.out;
  EXPECT_THAT(child.out, HasSubstr("WARN agent::peer: dropping a message stream=3\n"));
  EXPECT_THAT(child.out, HasSubstr("WARN agent::peer: dropping a message repeated=99999\n"));
}

}  // namespace
}  // namespace velmora::log
