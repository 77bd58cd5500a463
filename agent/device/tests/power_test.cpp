/*
 * Exercises keeping the computer awake, locking the session and restarting, against a mock logind,
 * a mock desktop screen saver and a virtual X server. A PowerEnv carries the bus addresses,
 * display, clock and waits into the code under test. Keep-awake works on its own thread, so its
 * effects are polled with eventually. Locking blocks until the session reports itself locked or
 * the deadline passes, so tests that play the locker run it through std::async. Tests that look at
 * log lines first empty the shared recorder with take().
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "agent/device/power.hpp"
#include "platform/testing/child.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/mock_logind.hpp"
#include "platform/testing/process.hpp"
#include "platform/testing/xvfb.hpp"

namespace velmora::device {
namespace {

using testing::eventually;
using testing::LogRecorder;
using testing::MockLogind;
using testing::TempDir;

// python3-dbusmock's generic object as the desktop's screen saver, on the given bus.
class MockScreenSaver {
 public:
  explicit MockScreenSaver(const std::string& address) : address_(address) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      env.emplace_back(*e);
    // The mock is told its bus through the environment, so the address is added to a copy of this
    // process's variables.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    mock_ = testing::Process({"/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.ScreenSaver",
                              "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                             env);
    // The process runs for a while before it owns its bus name. Until then calls print nothing,
    // and the AddMethod calls below would have no object to reach.
    EXPECT_TRUE(eventually([&] { return !mock("GetCalls", "").empty(); }));
    // The arguments are interface, name, input signature, output signature and code; the empty
    // interface means the object's own. Inhibit always returns the cookie 7, which the release
    // must hand back to UnInhibit.
    mock("AddMethod", "sssss '' Inhibit ss u 'ret = 7'");
    mock("AddMethod", "sssss '' UnInhibit u '' ''");
  }
  std::string mock(const std::string& method, const std::string& args) const {
    return testing::run_command("busctl --address=" + address_ +
                                " call org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver "
                                "org.freedesktop.DBus.Mock " +
                                method + " " + args);
  }
  std::string calls_of(const std::string& method) const {
    // busctl prints the signature and the number of recorded calls first, so one call reads
    // "a(tav) 1 ..." and none reads "a(tav) 0". The tests match on that prefix.
    return mock("GetMethodCalls", "s " + method);
  }

 private:
  std::string address_;
  testing::Process mock_;
};

class Power : public ::testing::Test {
 protected:
  PowerEnv env() const {
    // Both bus addresses lead to the same bus, so one daemon serves logind and the screen saver
    // mock. The 10 ms period makes the keep-awake thread react quickly, while the 10 s lock
    // deadline leaves a test ample time to play the locker.
    return {.bus_address = logind_.address(),
            .session_bus_address = logind_.address(),
            .display = {},
            .clock = clock_,
            .keep_awake_period = std::chrono::milliseconds(10),
            .lock_deadline = std::chrono::seconds(10)};
  }
  // A session of this process (the template lacks GetSessionByPID).
  void own_session(const std::string& id) {
    // Must run before lock_workstation, which finds its session through the bus. With id "c7" the
    // added method returns the path ending in /session/c7, the object that AddSession has just
    // created.
    logind_.mock("AddSession", "ssusb " + id + " seat0 0 root true");
    logind_.mock("AddMethod",
                 "sssss org.freedesktop.login1.Manager GetSessionByPID u o "
                 "'ret = \"/org/freedesktop/login1/session/" +
                     id + "\"'");
  }
  std::string session_call(const std::string& id, const std::string& method,
                           const std::string& args) const {
    // Calls the session object itself, unlike the manager calls made through logind_;
    // SetLockedHint sent this way is how a test plays the screen locker.
    return testing::run_command("busctl --address=" + logind_.address() +
                                " call org.freedesktop.login1 /org/freedesktop/login1/session/" +
                                id + " org.freedesktop.login1.Session " + method + " " + args);
  }
  std::string inhibitors() const {
    return logind_.call("org.freedesktop.login1.Manager", "ListInhibitors", "");
  }

  // Declared before logind_, which is built from its path and, being destroyed in reverse order,
  // goes before the directory does.
  TempDir dir_;
  MockLogind logind_{dir_.path()};
  // Shared with the code under test through env(), so a test can read back the sleeps that were
  // asked for.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(Power, KeepAwakeHoldsASleepInhibitorUntilReleased) {
  // The first argument is the dry-run flag; false asks for the real effect.
  auto handle = keep_awake(false, env());
  ASSERT_TRUE(handle && handle->stop);
  // What is inhibited, by whom, why and in which mode, in the order in which ListInhibitors
  // returns them.
  const std::string ours = R"("sleep:idle" "Velmora" "a remote viewer is connected" "block")";
  EXPECT_TRUE(eventually([&] { return inhibitors().find(ours) != std::string::npos; }))
      << inhibitors();
  handle->stop->store(true);
  EXPECT_TRUE(eventually([&] { return inhibitors().find("Velmora") == std::string::npos; }))
      << inhibitors();
}

// The handle owns the thread: when it goes, the thread wakes at once, releases the inhibitor and
// is joined, however long its period.
TEST_F(Power, KeepAwakeEndsWithItsHandle) {
  PowerEnv slow = env();
  // With a period of an hour, a thread that only looked at its stop flag between periods would not
  // let go within the polling below.
  slow.keep_awake_period = std::chrono::hours(1);
  auto handle = keep_awake(false, slow);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(eventually([&] { return inhibitors().find("Velmora") != std::string::npos; }))
      << inhibitors();
  handle.reset();
  EXPECT_TRUE(eventually([&] { return inhibitors().find("Velmora") == std::string::npos; }))
      << inhibitors();
}

TEST_F(Power, KeepAwakeAlsoInhibitsTheScreenSaverWhereThereIsOne) {
  MockScreenSaver saver(logind_.address());
  auto handle = keep_awake(false, env());
  ASSERT_TRUE(handle && handle->stop);
  // A result of 0 from find means the text starts with the count, so this waits for the first
  // Inhibit call to be recorded.
  EXPECT_TRUE(eventually([&] { return saver.calls_of("Inhibit").find("a(tav) 1") == 0; }))
      << saver.calls_of("Inhibit");
  EXPECT_NE(saver.calls_of("Inhibit").find(R"(s "Velmora" s "a remote viewer is connected")"),
            std::string::npos)
      << saver.calls_of("Inhibit");
  EXPECT_TRUE(eventually([&] { return inhibitors().find("sleep:idle") != std::string::npos; }));
  // Nothing may be released while the handle is still held.
  EXPECT_EQ(saver.calls_of("UnInhibit"), "a(tav) 0\n");
  handle->stop->store(true);
  EXPECT_TRUE(eventually([&] {
    // The cookie from Inhibit has to come back; any other number would leave the desktop's
    // inhibition in place.
    return saver.calls_of("UnInhibit").find("u 7") != std::string::npos;
  })) << saver.calls_of("UnInhibit");
  EXPECT_TRUE(eventually([&] { return inhibitors().find("Velmora") == std::string::npos; }));
}

TEST_F(Power, KeepAwakeWithoutLogindWarnsOnce) {
  LogRecorder::get().take();
  PowerEnv gone = env();
  // No socket exists at this path in the temporary directory, so connecting to logind fails on
  // every attempt.
  gone.bus_address = "unix:path=" + (dir_.path() / "none").string();
  auto handle = keep_awake(false, gone);
  ASSERT_TRUE(handle);
  // Stops before the cause, whose wording depends on the bus library.
  const std::string warning =
      "WARN agent::power: cannot keep the computer awake: inhibit sleep:idle: ";
  EXPECT_TRUE(LogRecorder::get().wait_for(warning, std::chrono::seconds(10)));
  ::usleep(50000);  // several more attempts
  handle->stop->store(true);
  int count = 0;
  // Each match adds one. At a 10 ms period the pause above leaves room for about five attempts, so
  // a warning per attempt would push the count past 1.
  for (const auto& line : LogRecorder::get().take())
    count += line.find(warning) != std::string::npos;
  EXPECT_EQ(count, 1);
}

TEST_F(Power, LockLocksTheSessionOfThisProcessAndWaitsForItsLocker) {
  own_session("c7");
  // The call does not return until LockedHint is set, so it needs a thread of its own. If an
  // assertion below ends the test early, the future's destructor still waits for that call to
  // finish.
  auto locking = std::async(std::launch::async, [&] { return lock_workstation(false, env()); });
  ASSERT_TRUE(eventually([&] { return logind_.calls_of("LockSession").find("a(tav) 1") == 0; }));
  EXPECT_NE(logind_.calls_of("LockSession").find(R"(s "c7")"), std::string::npos)
      << logind_.calls_of("LockSession");
  // The screen locker shows the lock.
  session_call("c7", "SetLockedHint", "b true");
  auto r = locking.get();
  EXPECT_TRUE(r) << r.error().full();
}

TEST_F(Power, LockWithoutALockerFailsAtTheDeadline) {
  LogRecorder::get().take();
  own_session("c8");
  PowerEnv short_wait = env();
  // Nobody sets LockedHint in this test, so the full deadline passes; keeping it at 300 ms keeps
  // the test short, and the same figure appears in the error text.
  short_wait.lock_deadline = std::chrono::milliseconds(300);
  auto r = lock_workstation(false, short_wait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "session c8 did not lock within 300 ms");
  EXPECT_TRUE(LogRecorder::get().saw(
      "WARN agent::power: LockWorkStation failed cause=session c8 did not lock within 300 ms"));
  // The lock request did go out; what was missing is the session's confirmation.
  EXPECT_NE(logind_.calls_of("LockSession").find(R"(s "c8")"), std::string::npos);
}

TEST_F(Power, ATurnedOnScreenSaverIsNoLock) {
  own_session("c6");
  MockScreenSaver saver(logind_.address());
  // GetActive claims that the screen saver is on, which must not be taken for a locked session.
  saver.mock("AddMethod", "sssss '' GetActive '' b 'ret = True'");
  PowerEnv short_wait = env();
  short_wait.lock_deadline = std::chrono::milliseconds(300);
  auto r = lock_workstation(false, short_wait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "session c6 did not lock within 300 ms");
  // The locker's LockedHint is what counts.
  auto locking = std::async(std::launch::async, [&] { return lock_workstation(false, env()); });
  // The count is 2 because the attempt that timed out above has already recorded one LockSession
  // call.
  ASSERT_TRUE(eventually([&] { return logind_.calls_of("LockSession").find("a(tav) 2") == 0; }));
  session_call("c6", "SetLockedHint", "b true");
  r = locking.get();
  EXPECT_TRUE(r) << r.error().full();
}

// The state of the X server's screen saver: on, off or disabled.
std::uint8_t x_saver_state(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* r = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
  // 0xff marks a missing reply and equals none of the protocol's states.
  const std::uint8_t state = r ? r->state : 0xff;
  // xcb hands the reply over to the caller, who frees it with free; a null pointer is fine here.
  std::free(r);
  xcb_disconnect(c);
  return state;
}

TEST_F(Power, KeepAwakeSuspendsTheXScreenSaverUntilReleased) {
  LogRecorder::get().take();
  // Declared before the handle, so the server outlives the thread that talks to it.
  testing::Xvfb x;
  // The server's screen saver comes on after a second without input.
  ASSERT_EQ(testing::run({"xset", "s", "1", "0"}, {{"DISPLAY", x.display()}}).status, 0);
  PowerEnv with_x = env();
  with_x.display = x.display();
  auto handle = keep_awake(false, with_x);
  ASSERT_TRUE(handle && handle->stop);
  // The suspension must be in force before the reset below, or the one-second timeout could still
  // fire.
  ASSERT_TRUE(LogRecorder::get().wait_for(
      "INFO agent::power: the X screen saver and display power saving are suspended",
      std::chrono::seconds(10)));
  // Turns off a saver that came on during the setup, so the state read later reflects the
  // suspended time alone.
  ASSERT_EQ(testing::run({"xset", "s", "reset"}, {{"DISPLAY", x.display()}}).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the timeout, twice and more
  EXPECT_NE(x_saver_state(x.display()), XCB_SCREENSAVER_STATE_ON);
  handle->stop->store(true);
  // Once released, the one-second timeout applies again and, with no input, brings the saver on.
  // This shows that the earlier setting was put back and not merely left disabled.
  EXPECT_TRUE(eventually([&] { return x_saver_state(x.display()) == XCB_SCREENSAVER_STATE_ON; }));
}

TEST_F(Power, LockFailureIsLoggedAndReturned) {
  LogRecorder::get().take();
  own_session("c9");
  // Replaces the mock's LockSession with one that raises. The expected error is "lock session c9:
  // " followed by the D-Bus message; the error name does not appear in it.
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
  // The argument is logind's interactive flag; false means that no one is asked to authenticate.
  EXPECT_NE(logind_.calls_of("Reboot").find("b false"), std::string::npos)
      << logind_.calls_of("Reboot");
  // The wait goes through the manual clock, which records it, so the test sees exactly one sleep
  // of five seconds without spending them.
  EXPECT_EQ(clock_->sleeps(), std::vector<Clock::duration>{std::chrono::seconds(5)});
}

TEST_F(Power, DryRunOnlyLogs) {
  LogRecorder::get().take();
  // There is nothing to hold in a dry run, so no handle comes back, while the other two calls
  // report success.
  EXPECT_FALSE(keep_awake(true, env()));
  EXPECT_TRUE(lock_workstation(true, env()));
  EXPECT_TRUE(restart_computer(true, env()));
  for (const char* line : {"INFO agent::power: dry-run: keep-awake requested (not applied)",
                           "INFO agent::power: dry-run: screen lock requested (not applied)",
                           "INFO agent::power: dry-run: restart requested (not applied)"})
    EXPECT_TRUE(LogRecorder::get().saw(line)) << line;
  // Zero recorded calls, no inhibitor and no sleep show that the dry run stopped at the log lines.
  EXPECT_EQ(logind_.calls_of("LockSession"), "a(tav) 0\n");
  EXPECT_EQ(logind_.calls_of("Reboot"), "a(tav) 0\n");
  EXPECT_EQ(inhibitors(), "a(ssssuu) 0\n");
  EXPECT_TRUE(clock_->sleeps().empty());
}

}  // namespace
}  // namespace velmora::device
