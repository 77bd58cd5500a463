#include "host-app/update/progress.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "host-app/update/task.hpp"

namespace velmora::host::update {
namespace {

TEST(Progress, TrayTexts) {
  struct Case {
    UpdatePhase phase;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Downloading{"1.2.3", std::nullopt}, "업데이트 내려받는 중… 1.2.3"},
           {Downloading{"1.2.3", 42}, "업데이트 내려받는 중… 1.2.3 (42%)"},
           {Downloading{"1.2.3", 0}, "업데이트 내려받는 중… 1.2.3 (0%)"},
           {Downloading{"1.2.3", 100}, "업데이트 내려받는 중… 1.2.3 (100%)"},
           {Waiting{"1.2.3"}, "업데이트 1.2.3 대기 중 (접속이 끝나면 설치)"},
           {Installing{"1.2.3"}, "업데이트 1.2.3 설치 중… 곧 다시 시작합니다"},
       })
    EXPECT_EQ(update_progress_text(c.phase), c.text);
}

TEST(Progress, StartsEmptyAndHoldsTheLastPhase) {
  Progress p;
  EXPECT_FALSE(read_progress(p));
  set_progress(p, Waiting{"1.0.0"});
  EXPECT_EQ(read_progress(p), std::optional<UpdatePhase>(Waiting{"1.0.0"}));
  set_progress(p, std::nullopt);
  EXPECT_FALSE(read_progress(p));
}

TEST(Progress, DownloadPercentages) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::optional<std::uint8_t> percent;
  };
  for (const auto& c : std::vector<Case>{
           {0, 1000, 0},
           {9, 1000, 0},
           {10, 1000, 1},
           {999, 1000, 99},
           {1000, 1000, 100},
           {5000, 1000, 100},                  // more than announced stays at 100
           {kMax, 1000, 100},                  // held at the largest value instead of overflowing
           {500, std::nullopt, std::nullopt},  // no Content-Length
           {500, 0, std::nullopt},             // Content-Length 0
       })
    EXPECT_EQ(download_percent(c.received, c.total), c.percent)
        << c.received << "/" << c.total.value_or(0);
}

}  // namespace
}  // namespace velmora::host::update

namespace velmora::host::update {
namespace {

// The tray changes only when the whole-number percentage changes.
TEST(Progress, PercentChangesOnly) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::size_t changes;
    std::optional<std::uint8_t> last;
  };
  auto bytes = [](std::uint64_t n, std::uint64_t each, std::optional<std::uint64_t> total) {
    return std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>(n, {each, total});
  };
  auto more = bytes(1000, 1, 1000);
  auto extra = bytes(500, 1, 1000);
  more.insert(more.end(), extra.begin(), extra.end());
  for (const auto& c : std::vector<Case>{
           {"byte by byte", bytes(1000, 1, 1000), 101, 100},
           {"large chunks", bytes(4, 250, 1000), 4, 100},
           {"no length", bytes(50, 100, std::nullopt), 1, std::nullopt},
           {"length 0", bytes(50, 100, 0), 1, std::nullopt},
           {"more than announced", more, 101, 100},
       }) {
    PercentTracker t;
    std::size_t changes = 0;
    std::optional<std::uint8_t> last;
    for (auto [n, total] : c.chunks) {
      if (auto v = t.feed(n, total)) {
        ++changes;
        last = *v;
      }
    }
    EXPECT_EQ(changes, c.changes) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
  }
}

}  // namespace
}  // namespace velmora::host::update
