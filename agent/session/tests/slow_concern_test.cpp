// A concern whose facility is slow (a window scan, the display listing, the blocking of local
// input) holds up nothing else of the session: its work runs as a job while the viewer's input
// and the host's Disconnect go through.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/session/testing/fake_screen.hpp"
#include "agent/session/testing/fake_viewer.hpp"
#include "agent/session/testing/session_doubles.hpp"

namespace velmora::session::testing {
namespace {

// Where a facility's call waits while the test holds it shut.
struct Gate {
  // An open gate lets a call through without logging it, so entered counts just the calls that
  // came while the gate was shut.
  void pass() {
    if (!shut.load()) return;
    entered.push(1);
    // The 60 s are far longer than the 5 s given to the steps that must go through meanwhile, so
    // those steps cannot pass merely because the gate gave up waiting.
    EXPECT_TRUE(opened.wait_for_count(1, 60s));
  }
  // Nothing empties opened, so one open() releases a call already waiting. With shut cleared
  // first, later calls pass at once and leave entered as it was.
  void open() {
    shut = false;
    opened.push(1);
  }
  std::atomic<bool> shut{false};
  velmora::testing::EventLog<int> entered;
  velmora::testing::EventLog<int> opened;
};

struct HeldScanner : WindowScanner {
  Result<WindowScan> scan() override {
    gate.pass();
    return WindowScan{};
  }
  Gate gate;
};

// Both calls go through one gate, so whichever the session makes first is the one held.
struct HeldScreen : FakeScreen {
  std::vector<Display> list_displays(bool test_pattern) override {
    gate.pass();
    return FakeScreen::list_displays(test_pattern);
  }
  std::uint64_t display_generation(bool test_pattern) override {
    gate.pass();
    return FakeScreen::display_generation(test_pattern);
  }
  Gate gate;
};

struct HeldDevices : DeviceControl {
  Status restart_computer(bool) override { return {}; }
  Status block_input(std::string_view, bool on, bool) override {
    // Only switching the block on can be held. The call is logged after the gate, so an entry in
    // calls means the call got through, not just that it began.
    if (on) gate.pass();
    calls.push(on);
    return {};
  }
  Gate gate;
  velmora::testing::EventLog<bool> calls;
};

enum class Slow { Scan, Displays, BlockInput };

struct Case {
  const char* name;
  Slow slow;
  bool at_admission;  // else once admitted
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SlowConcern : public ::testing::TestWithParam<Case> {};

TEST_P(SlowConcern, KeysAndTheHostsDisconnectGoThroughMeanwhile) {
  const Case c = GetParam();
  auto scanner = std::make_shared<HeldScanner>();
  auto screen = std::make_shared<HeldScreen>();
  screen->self = screen;
  screen->displays = {test_display(0, 640, 480, 0)};
  auto devices = std::make_shared<HeldDevices>();
  auto input = recording_input();
  AgentOptions o;
  o.facilities.scanner = scanner;
  o.facilities.screen = screen;
  o.facilities.device = devices;
  o.facilities.input = input;
  // With the permission on from the start, letting the viewer in is itself what triggers the
  // block; block_on_permission grants it later instead.
  if (c.slow == Slow::BlockInput && c.at_admission)
    o.tune = [](state::AgentConfig& cfg) { cfg.settings.default_permissions.block_input = true; };
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  Gate& gate = c.slow == Slow::Scan       ? scanner->gate
               : c.slow == Slow::Displays ? screen->gate
                                          : devices->gate;
  const std::string id = c.name;

  FakeViewer v;
  if (c.at_admission) {
    // Shut before the viewer opens, so the first call made for this session is already caught.
    gate.shut = true;
    v = f.open(id);
    ASSERT_TRUE(v.control);
    v.prove(agent.state().current_otp());
  } else {
    v = f.admit(id);
    ASSERT_TRUE(v.control);
    // The sync comes before the gate shuts, so that the held call is the one set off below and not
    // a leftover of the admission.
    v.sync(1);
    gate.shut = true;
    // Session time moves by hand here: 1 s is enough to make the next scan due, 3 s the next look
    // at the displays.
    if (c.slow == Slow::Scan) agent.clock().advance(1s);
    if (c.slow == Slow::Displays) agent.clock().advance(3s);
    if (c.slow == Slow::BlockInput) {
      // SetPermissions carries a whole set, so it starts from the defaults and differs from them
      // in block_input alone.
      protocol::Permissions p = state::Settings{}.default_permissions;
      p.block_input = true;
      ASSERT_TRUE(agent.state().signal_session(id, state::host_command::SetPermissions{p}));
    }
  }
  // From here on a call is known to be stuck inside the facility; without this wait the steps
  // below could run before it began and prove nothing.
  ASSERT_TRUE(gate.entered.wait_for_count(1, 20s));

  // Input counts only for an admitted viewer: the block at admission comes after it is let in.
  const bool admitted = !c.at_admission || c.slow == Slow::BlockInput;
  if (admitted) {
    // The proof was sent without waiting for its outcome, so cursor_shape serves as the sign that
    // the viewer is in before the key is sent.
    if (c.at_admission) {
      ASSERT_TRUE(v.wait_msg("cursor_shape"));
    }
    v.send({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}});
    EXPECT_TRUE(
        input->events.wait_for(5s, [](const std::vector<InputEvent>& e) { return !e.empty(); }));
  }

  ASSERT_TRUE(agent.state().signal_session(id, state::host_command::Disconnect{}));
  EXPECT_TRUE(v.wait(
      [](const json& j) {
        // The type is read with a default because other messages pass through here too, and the
        // reason is looked up only once the type is "close".
        return j.value("type", "") == "close" && j["reason"] == "closed_by_host";
      },
      0, 5s));
  EXPECT_TRUE(eventually([&] { return !agent.state().session_snapshot(id); }, 5s));
  // A count of one also shows that no second call was started on top of the held one.
  EXPECT_EQ(gate.entered.size(), 1u);  // all of it while the facility was still held

  gate.open();
  ASSERT_TRUE(agent.wait_bye(id));
  // The session was gone before the block took effect, yet it must still be undone. The exact
  // order true, false shows the release came after the late block, so local input does not stay
  // blocked.
  if (c.slow == Slow::BlockInput) {
    ASSERT_TRUE(devices->calls.wait_for_count(2, 20s));
    EXPECT_EQ(devices->calls.snapshot(), (std::vector<bool>{true, false}));
  }
}

INSTANTIATE_TEST_SUITE_P(Session, SlowConcern,
                         ::testing::Values(Case{"scan_at_admission", Slow::Scan, true},
                                           Case{"displays_at_admission", Slow::Displays, true},
                                           Case{"block_at_admission", Slow::BlockInput, true},
                                           Case{"scan_on_tick", Slow::Scan, false},
                                           Case{"displays_on_tick", Slow::Displays, false},
                                           Case{"block_on_permission", Slow::BlockInput, false}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace velmora::session::testing
