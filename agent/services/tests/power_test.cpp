#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/services/power.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/mock_logind.hpp"

namespace velmora::services {
namespace {

using testing::eventually;
using testing::LogRecorder;
using testing::MockLogind;
using testing::TempDir;

class Power : public ::testing::Test {
 protected:
  PowerEnv env() const {
    return {.bus_address = logind_.address(),
            .clock = clock_,
            .keep_awake_period = std::chrono::milliseconds(10)};
  }
  std::string inhibitors() const {
    return logind_.call("org.freedesktop.login1.Manager", "ListInhibitors", "");
  }

  TempDir dir_;
  MockLogind logind_{dir_.path()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(Power, KeepAwakeHoldsAnIdleInhibitorUntilReleased) {
  auto handle = keep_awake(false, env());
  ASSERT_TRUE(handle && handle->stop);
  const std::string ours = R"("idle" "Velmora" "a remote viewer is connected" "block")";
  EXPECT_TRUE(eventually([&] { return inhibitors().find(ours) != std::string::npos; }))
      << inhibitors();
  handle->stop->store(true);
  EXPECT_TRUE(eventually([&] { return inhibitors().find("Velmora") == std::string::npos; }))
      << inhibitors();
}

TEST_F(Power, KeepAwakeWithoutLogindWarnsOnce) {
#if defined(__SANITIZE_THREAD__)
  // The keep-awake thread is detached by design, so nothing orders its last log line before the
  // recorder's destruction at exit, and the sanitizer reports that pair.
  GTEST_SKIP() << "detached thread logging until the process ends";
#endif
  LogRecorder::get().take();
  PowerEnv gone = env();
  gone.bus_address = "unix:path=" + (dir_.path() / "none").string();
  auto handle = keep_awake(false, gone);
  ASSERT_TRUE(handle);
  const std::string warning = "WARN agent::power: cannot keep the computer awake: inhibit idle: ";
  EXPECT_TRUE(LogRecorder::get().wait_for(warning, std::chrono::seconds(10)));
  ::usleep(50000);  // several more attempts
  handle->stop->store(true);
  int count = 0;
  for (const auto& line : LogRecorder::get().take())
    count += line.find(warning) != std::string::npos;
  EXPECT_EQ(count, 1);
}

TEST_F(Power, LockLocksTheSessionOfThisProcess) {
  logind_.mock("AddSession", "ssusb c7 seat0 0 root true");
  // The template lacks GetSessionByPID.
  logind_.mock("AddMethod",
               "sssss org.freedesktop.login1.Manager GetSessionByPID u o "
               "'ret = \"/org/freedesktop/login1/session/c7\"'");
  ASSERT_TRUE(lock_workstation(false, env()));
  EXPECT_NE(logind_.calls_of("LockSession").find(R"(s "c7")"), std::string::npos)
      << logind_.calls_of("LockSession");
}

TEST_F(Power, LockFailureIsLoggedAndReturned) {
  LogRecorder::get().take();
  logind_.mock("AddSession", "ssusb c9 seat0 0 root true");
  logind_.mock("AddMethod",
               "sssss org.freedesktop.login1.Manager GetSessionByPID u o "
               "'ret = \"/org/freedesktop/login1/session/c9\"'");
  logind_.mock("AddMethod",
               "sssss org.freedesktop.login1.Manager LockSession s '' "
               "'raise dbus.exceptions.DBusException(\"No session c9\", "
               "name=\"org.freedesktop.login1.NoSuchSession\")'");
  auto r = lock_workstation(false, env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "lock session c9: No session c9");
  EXPECT_TRUE(LogRecorder::get().saw(
      "WARN agent::power: LockWorkStation failed cause=lock session c9: No session c9"));
}

TEST_F(Power, RestartRebootsAfterFiveSeconds) {
  ASSERT_TRUE(restart_computer(false, env()));
  EXPECT_TRUE(eventually([&] { return !logind_.calls_of("Reboot").empty(); }));
  EXPECT_NE(logind_.calls_of("Reboot").find("b false"), std::string::npos)
      << logind_.calls_of("Reboot");
  EXPECT_EQ(clock_->sleeps(), std::vector<Clock::duration>{std::chrono::seconds(5)});
}

TEST_F(Power, DryRunOnlyLogs) {
  LogRecorder::get().take();
  EXPECT_FALSE(keep_awake(true, env()));
  EXPECT_TRUE(lock_workstation(true, env()));
  EXPECT_TRUE(restart_computer(true, env()));
  for (const char* line : {"INFO agent::power: dry-run: keep-awake requested (not applied)",
                           "INFO agent::power: dry-run: screen lock requested (not applied)",
                           "INFO agent::power: dry-run: restart requested (not applied)"})
    EXPECT_TRUE(LogRecorder::get().saw(line)) << line;
  EXPECT_EQ(logind_.calls_of("LockSession"), "a(tav) 0\n");
  EXPECT_EQ(logind_.calls_of("Reboot"), "a(tav) 0\n");
  EXPECT_EQ(inhibitors(), "a(ssssuu) 0\n");
  EXPECT_TRUE(clock_->sleeps().empty());
}

}  // namespace
}  // namespace velmora::services
