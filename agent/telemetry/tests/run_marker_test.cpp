#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/telemetry/run_marker.hpp"
#include "platform/atomic_file.hpp"
#include "platform/testing/files.hpp"

namespace velmora::telemetry::crash {
namespace {

namespace fs = std::filesystem;

TEST(RunMarker, UncleanExitRule) {
  const std::uint64_t now = 1766350000, up = 3600;
  struct Case {
    Marker old;
    std::uint64_t now, uptime;
    bool unclean;
  };
  const Case cases[] = {
      {{"0.2.4", 1, now - 100, now - 30}, now, up, true},        // refreshed during this boot
      {{"0.2.4", 1, now - 9000, now - up}, now, up, true},       // exactly at boot
      {{"0.2.4", 1, now - 9000, now - up - 1}, now, up, false},  // before the last start
      {{"0.2.3", 1, now - 100, now - 30}, now, up, false},       // before an update
      {{"0.2.4", 1, 5, 5}, 0, up, true},                         // clock before 1970
  };
  for (const auto& c : cases)
    EXPECT_EQ(ended_without_closing(c.old, "0.2.4", c.now, c.uptime), c.unclean)
        << c.old.version << " " << c.old.alive_at;
  EXPECT_GT(uptime_seconds(), 0u);
}

TEST(RunMarker, HeartbeatAndClearOnlyTouchTheirOwnMarker) {
  velmora::testing::TempDir dir;
  const fs::path path = dir.path() / "running-velmora-host.json";
  const auto pid = static_cast<std::uint32_t>(::getpid());
  write_marker(path, {"0.2.4", pid, 10, 10});
  EXPECT_EQ(
      velmora::testing::read_file(path),
      R"({"version":"0.2.4","pid":)" + std::to_string(pid) + R"(,"started_at":10,"alive_at":10})");
  ASSERT_TRUE(refresh_marker(path, pid));
  auto m = read_marker(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->started_at, 10u);
  EXPECT_GT(m->alive_at, 10u);
  // Taken over by another process: the heartbeat ends and leaves it.
  write_marker(path, {"0.2.4", pid + 1, 10, 10});
  EXPECT_FALSE(refresh_marker(path, pid));
  EXPECT_EQ(read_marker(path)->alive_at, 10u);
  fs::remove(path);
  EXPECT_FALSE(refresh_marker(path, pid));
  // No temporary file is left behind; while writing, it is named with the writer's process id,
  // so two hosts of one user never write the same temporary file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(platform::atomic_temp_path(path, 4242).filename(), "running-velmora-host.tmp-4242");

  ::setenv("VELMORA_LOG_DIR", dir.path().c_str(), 1);
  write_marker(run_marker_path(), {"0.2.4", pid + 1, 1, 1});
  clear_run_marker();
  EXPECT_TRUE(fs::exists(run_marker_path()));
  write_marker(run_marker_path(), {"0.2.4", pid, 1, 1});
  clear_run_marker();
  EXPECT_FALSE(fs::exists(run_marker_path()));
  EXPECT_EQ(run_marker_path().filename(), "running-agent.json");
}

}  // namespace
}  // namespace velmora::telemetry::crash
