// What the state keeps for the host's pages: the notice flag, the last status poll and the files
// that arrived from viewers.
#include "agent/state/host_ui_state.hpp"

#include <gtest/gtest.h>

namespace velmora::state {
namespace {

TEST(HostUiState, NoticeFlagAndStatusPolls) {
  ManualClock clock;
  int ui_changed = 0;
  HostUiState ui(clock, HostUiHooks{[&] { ++ui_changed; }});
  EXPECT_FALSE(ui.ui_seen_within(std::chrono::seconds(60)));
  ui.touch_ui_seen();
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(ui.ui_seen_within(std::chrono::seconds(60)));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(ui.ui_seen_within(std::chrono::seconds(60)));

  EXPECT_FALSE(ui.notice_collapsed());
  ui.set_notice_collapsed(true);
  EXPECT_TRUE(ui.notice_collapsed());
  ui.set_notice_collapsed(true);
  EXPECT_EQ(ui_changed, 2);  // every store wakes the host's status task
  HostUiState quiet(clock, {});
  quiet.set_notice_collapsed(true);  // no hook: nothing to wake
  EXPECT_TRUE(quiet.notice_collapsed());
}

TEST(HostUiState, ArrivedFiles) {
  ManualClock clock;
  HostUiState ui(clock, {});
  EXPECT_TRUE(ui.take_arrived_files().empty());
  for (int i = 0; i < 201; ++i)
    ui.queue_arrived_file("/in/box/file" + std::to_string(i) + ".txt");
  ui.queue_arrived_file(std::string("/in/\xff/x"));
  auto files = ui.take_arrived_files();
  ASSERT_EQ(files.size(), 200u);
  EXPECT_EQ(files.front(), (ArrivedFile{"file2.txt", "/in/box"}));
  EXPECT_EQ(files.back(), (ArrivedFile{"x", "/in/\xEF\xBF\xBD"}));
  EXPECT_TRUE(ui.take_arrived_files().empty());
}

}  // namespace
}  // namespace velmora::state
