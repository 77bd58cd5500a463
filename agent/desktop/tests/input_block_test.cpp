#include "agent/desktop/input_block.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/desktop/input.hpp"
#include "agent/desktop/tests/x_fixture.hpp"
#include "platform/testing/fork.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

PointerPos pointer(const std::string& display) {
  testing::Client x(display);
  auto* p = xcb_query_pointer_reply(x.c(), xcb_query_pointer(x.c(), x.root()), nullptr);
  PointerPos at{p->root_x, p->root_y};
  free(p);
  return at;
}

// name -> enabled, for the devices that are not XTest ones, and whether the XTest ones are on.
struct DeviceStates {
  std::map<std::string, bool> physical;
  std::size_t xtest_on = 0, xtest_off = 0;
};
DeviceStates states(const std::string& display) {
  DeviceStates s;
  const auto devices = list_input_devices(display).value();
  for (const InputDevice& d : devices) {
    if (d.xtest)
      ++(d.enabled ? s.xtest_on : s.xtest_off);
    else
      s.physical[d.name] = d.enabled;
  }
  return s;
}

// The ids of the children of `pid` (this process by default).
std::set<pid_t> children_of(const std::string& pid = "self") {
  std::set<pid_t> out;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / pid / "task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;)
      out.insert(pid);
  }
  return out;
}
std::set<pid_t> children_of(pid_t pid) {
  return children_of(std::to_string(pid));
}
std::set<pid_t> children() {
  return children_of();
}

bool all_on(const DeviceStates& s) {
  return std::ranges::all_of(s.physical, [](const auto& d) { return d.second; });
}
bool all_off(const DeviceStates& s) {
  return std::ranges::none_of(s.physical, [](const auto& d) { return d.second; });
}

// A display name that XCB takes as a socket path and cannot connect to, without any look-up.
std::string unreachable_display(const fs::path& dir) {
  std::ofstream(dir / "not-a-socket") << "";
  return (dir / "not-a-socket").string();
}

TEST(InputBlockXvfb, TheXTestDevicesStayOnAndTheViewerStillMovesThePointer) {
  testing::Xvfb server;
  velmora::testing::TempDir dir;
  const fs::path state = dir.path() / "run" / "input-block";
  const auto before = list_input_devices(server.display()).value();
  std::size_t xtest = 0;
  for (const InputDevice& d : before) {
    xtest += d.xtest;
    EXPECT_TRUE(d.enabled) << d.name;
  }
  EXPECT_EQ(xtest, 2u);  // the XTest pointer and keyboard, beside Xvfb's own devices
  InputBlocker blocker(state, server.display());
  ASSERT_TRUE(blocker.set("viewer", true, false));
  DeviceStates s = states(server.display());
  EXPECT_EQ(s.xtest_on, 2u);
  for (const auto& [name, on] : s.physical)
    EXPECT_FALSE(on) << name;
  EXPECT_EQ(fs::exists(state), !s.physical.empty());
  auto inj = Injector::open(server.display()).value();
  ASSERT_TRUE(inj.inject(MouseAbs{321, 123}));
  EXPECT_EQ(pointer(server.display()), (PointerPos{321, 123}));
  ASSERT_TRUE(blocker.set("viewer", false, false));
  s = states(server.display());
  EXPECT_EQ(s.xtest_on, 2u);
  for (const auto& [name, on] : s.physical)
    EXPECT_TRUE(on) << name;
  EXPECT_FALSE(fs::exists(state));
}

TEST(InputBlockXvfb, AnUnreachableDisplayIsBlockInputFailed) {
  velmora::testing::TempDir dir;
  const std::string gone = unreachable_display(dir.path());
  InputBlocker blocker(dir.path() / "input-block", gone);
  auto r = blocker.set("viewer", true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "BlockInput failed");
  EXPECT_NE(r.error().full(), "BlockInput failed");  // with the cause
  EXPECT_FALSE(fs::exists(dir.path() / "input-block"));
}

TEST(InputBlockXvfb, ADryRunOnlyLogs) {
  auto& logs = velmora::testing::LogRecorder::get();
  velmora::testing::TempDir dir;
  InputBlocker blocker(dir.path() / "input-block", unreachable_display(dir.path()));
  EXPECT_TRUE(blocker.set("viewer", true, true));
  EXPECT_TRUE(blocker.set("viewer", false, true));
  EXPECT_TRUE(logs.saw("dry-run: block input on requested (not applied)"));
  EXPECT_TRUE(logs.saw("dry-run: block input off requested (not applied)"));
}

class InputBlockXorg : public ::testing::Test {
 protected:
  void SetUp() override {
    xorg_ = testing::XorgWithMouse::start();
    if (!xorg_) GTEST_SKIP() << "Xorg with the dummy and mouse drivers cannot run here";
  }
  // Moves with the serial mouse and waits until the pointer has left `from`.
  PointerPos mouse_move(int dx, int dy, PointerPos from) {
    xorg_->move(dx, dy);
    PointerPos now = from;
    eventually([&] { return (now = pointer(xorg_->display())) != from; });
    return now;
  }

  std::unique_ptr<testing::XorgWithMouse> xorg_;
  velmora::testing::TempDir dir_;
  fs::path state_ = dir_.path() / "input-block";
};

TEST_F(InputBlockXorg, BlockingSwitchesOffTheLocalDevicesAndUnblockingPutsThemBack) {
  const std::string& display = xorg_->display();
  DeviceStates s = states(display);
  ASSERT_EQ(s.physical,
            (std::map<std::string, bool>{{"serial mouse", true}, {"<default keyboard>", true}}));
  auto inj = Injector::open(display).value();
  ASSERT_TRUE(inj.inject(MouseAbs{100, 100}));
  ASSERT_EQ(mouse_move(20, 10, {100, 100}), (PointerPos{120, 110}));

  const auto before = children();
  InputBlocker blocker(state_, display);
  ASSERT_TRUE(blocker.set("viewer", true, false));
  EXPECT_EQ(children().size(), before.size() + 1);  // the guard
  s = states(display);
  EXPECT_EQ(s.physical,
            (std::map<std::string, bool>{{"serial mouse", false}, {"<default keyboard>", false}}));
  EXPECT_EQ(s.xtest_on, 2u);
  EXPECT_TRUE(fs::exists(state_));
  xorg_->move(20, 10);  // the local mouse goes nowhere while blocked
  xorg_->move(20, 10);
  ASSERT_TRUE(inj.inject(MouseAbs{200, 200}));  // the viewer's input still arrives
  EXPECT_EQ(pointer(display), (PointerPos{200, 200}));
  ASSERT_TRUE(blocker.set("viewer", true, false));  // again: nothing changes

  ASSERT_TRUE(blocker.set("viewer", false, false));
  s = states(display);
  EXPECT_EQ(s.physical,
            (std::map<std::string, bool>{{"serial mouse", true}, {"<default keyboard>", true}}));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(children(), before);  // the guard was dismissed and reaped
  // The moves made while blocked were dropped: only the next one counts.
  EXPECT_EQ(mouse_move(5, 5, {200, 200}), (PointerPos{205, 205}));
}

TEST_F(InputBlockXorg, AnAgentKilledWhileBlockingHasItsDevicesPutBackByTheGuard) {
  const std::string& display = xorg_->display();
  velmora::testing::HeldChild agent([&]() -> unsigned char {
    auto* blocker = new InputBlocker(state_, display);  // the process is killed with it
    return blocker->set("viewer", true, false) ? 1 : 0;
  });
  ASSERT_EQ(agent.answer(), 1);
  ASSERT_TRUE(all_off(states(display)));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return all_on(states(display)); }, 5s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  RecordProperty("restore_ms", static_cast<int>(took.count()));
  EXPECT_LT(took, 1s);
  EXPECT_EQ(states(display).xtest_on, 2u);
}

TEST_F(InputBlockXorg, InputComesBackWhenTheLastHolderLetsGo) {
  const std::string& display = xorg_->display();
  InputBlocker blocker(state_, display);
  ASSERT_TRUE(blocker.set("one", true, false));
  ASSERT_TRUE(blocker.set("two", true, false));
  ASSERT_TRUE(blocker.set("one", false, false));
  EXPECT_TRUE(all_off(states(display)));
  ASSERT_TRUE(blocker.set("one", false, false));  // again: still held by "two"
  EXPECT_TRUE(all_off(states(display)));
  EXPECT_TRUE(fs::exists(state_));
  ASSERT_TRUE(blocker.set("two", false, false));
  EXPECT_TRUE(all_on(states(display)));
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(InputBlockXorg, ADeviceSwitchedOnWhileBlockedIsSwitchedOffAgain) {
  const std::string& display = xorg_->display();
  InputBlocker blocker(state_, display);
  ASSERT_TRUE(blocker.set("viewer", true, false));
  // The serial mouse comes back on as a device the server adds does.
  ASSERT_EQ(run({"xinput", "enable", "serial mouse"}, {{"DISPLAY", display}}).status, 0);
  ASSERT_TRUE(eventually([&] { return !states(display).physical.at("serial mouse"); }, 5s));
  xorg_->move(20, 10);
  Injector inj = Injector::open(display).value();
  ASSERT_TRUE(inj.inject(MouseAbs{300, 300}));
  EXPECT_EQ(pointer(display), (PointerPos{300, 300}));
  // A new master's XTest devices carry no local input: they stay on.
  ASSERT_EQ(run({"xinput", "create-master", "extra"}, {{"DISPLAY", display}}).status, 0);
  ASSERT_TRUE(eventually([&] { return states(display).xtest_on == 4; }, 5s));
  EXPECT_TRUE(all_off(states(display)));
  ASSERT_TRUE(blocker.set("viewer", false, false));
  EXPECT_TRUE(all_on(states(display)));
  EXPECT_EQ(mouse_move(5, 5, {300, 300}), (PointerPos{305, 305}));
}

TEST_F(InputBlockXorg, TheNextStartRestoresWhatARunLeftBlocked) {
  const std::string& display = xorg_->display();
  // A device the owner switched off himself stays off.
  ASSERT_EQ(
      testing::run({"xinput", "disable", "<default keyboard>"}, {{"DISPLAY", display}}).status, 0);
  velmora::testing::HeldChild crashed([&]() -> unsigned char {
    auto* blocker = new InputBlocker(state_, display);  // the process is killed with it
    return blocker->set("viewer", true, false) ? 1 : 0;
  });
  ASSERT_EQ(crashed.answer(), 1);
  // The guard ends with it, as the processes of a session that is stopped do.
  const auto guards = children_of(crashed.pid());
  ASSERT_EQ(guards.size(), 1u);
  for (pid_t guard : guards)
    ASSERT_EQ(::kill(guard, SIGKILL), 0);
  ASSERT_EQ(::kill(crashed.pid(), SIGKILL), 0);
  EXPECT_FALSE(states(display).physical.at("serial mouse"));
  {
    std::ifstream in(state_);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, display);
  }

  // The display comes from the file.
  InputBlocker next(state_, unreachable_display(dir_.path()));
  ASSERT_TRUE(next.restore());
  DeviceStates s = states(display);
  EXPECT_EQ(s.physical,
            (std::map<std::string, bool>{{"serial mouse", true}, {"<default keyboard>", false}}));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_TRUE(next.restore());  // no file: nothing to do
}

TEST_F(InputBlockXorg, RestoreKeepsTheFileWhileTheDisplayCannotBeReached) {
  std::ofstream(state_) << unreachable_display(dir_.path()) << "\n6 serial mouse\n";
  InputBlocker next(state_);
  EXPECT_FALSE(next.restore());
  EXPECT_TRUE(fs::exists(state_));
}

TEST_F(InputBlockXorg, TheBlockerPutsBackWhatItHoldsWhenItGoes) {
  {
    InputBlocker blocker(state_, xorg_->display());
    ASSERT_TRUE(blocker.set("viewer", true, false));
  }
  DeviceStates s = states(xorg_->display());
  EXPECT_TRUE(s.physical.at("serial mouse"));
  EXPECT_TRUE(s.physical.at("<default keyboard>"));
  EXPECT_FALSE(fs::exists(state_));
}

}  // namespace
}  // namespace velmora::desktop
