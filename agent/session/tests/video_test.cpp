// The session's video over the in-process fake peer and a screen whose displays and encoded
// pictures the test makes: the rate after a display switch, the rate hold on the session clock,
// RTP timestamps from the capture time and a display list that follows the host's changes.
#include <gtest/gtest.h>

#include "agent/session/testing/fake_screen.hpp"
#include "agent/session/testing/fake_viewer.hpp"
#include "agent/session/testing/harness.hpp"
#include "agent/session/testing/session_doubles.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::session::testing {
namespace {

AgentOptions with_screen(std::shared_ptr<FakeScreen> screen) {
  AgentOptions o;
  o.facilities.screen = std::move(screen);
  return o;
}

json stats_message(double jitter) {
  return {{"type", "stats"}, {"rtt_ms", 10}, {"jitter_buffer_ms", jitter}, {"frames_dropped", 0}};
}

TEST(SessionVideo, ADisplaySwitchKeepsTheChosenPresetAndRateControlCanRaiseIt) {
  auto screen = fake_screen({test_display(0, 1920, 1080, 0), test_display(1, 1280, 720, 1920)});
  FakeAgent f(with_screen(screen));
  auto& agent = f.agent;
  auto v = f.admit("vid-switch");
  v.send({{"type", "set_quality"}, {"preset", "high"}});
  v.send({{"type", "select_display"}, {"index", 1}});
  v.sync(1);
  const Rate high_720 = preset_bitrate(protocol::QualityPreset::High, {1280, 720});
  EXPECT_EQ(
      screen->set_rates(),
      (std::vector<Rate>{preset_bitrate(protocol::QualityPreset::High, {1920, 1080}), high_720}));
  auto commands = screen->taken();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<video::SwitchDisplayCommand>(commands[commands.size() - 2]));
  EXPECT_TRUE(std::holds_alternative<video::SetRateCommand>(commands.back()));

  // A cut, then three calm samples 3 s later raise the rate again towards the high preset.
  for (double j : {0.0, 200.0, 200.0})
    v.send(stats_message(j));
  v.sync(2);
  const std::uint32_t cut = static_cast<std::uint32_t>(high_720.bitrate * 0.8);
  agent.clock().advance(3s);
  for (double j : {0.0, 0.0, 0.0})
    v.send(stats_message(j));
  v.sync(3);
  auto rates = screen->set_rates();
  ASSERT_EQ(rates.size(), 4u);
  EXPECT_EQ(rates[2], (Rate{cut, 30}));
  EXPECT_EQ(rates[3], (Rate{static_cast<std::uint32_t>(cut * 1.1), 30}));
  EXPECT_GT(rates[3].bitrate, preset_bitrate(protocol::QualityPreset::Medium, {1280, 720}).bitrate);
}

TEST(SessionVideo, TheRateHoldFollowsTheSessionClock) {
  auto screen = fake_screen({test_display(0, 1920, 1080, 0)});
  FakeAgent f(with_screen(screen));
  auto& agent = f.agent;
  auto v = f.admit("vid-hold");
  for (double j : {0.0, 200.0, 200.0, 200.0, 200.0})
    v.send(stats_message(j));
  v.sync(1);
  EXPECT_EQ(screen->set_rates(), (std::vector<Rate>{{2400000, 30}}));  // then held
  agent.clock().advance(3s);
  v.send(stats_message(200));
  v.sync(2);
  EXPECT_EQ(screen->set_rates(), (std::vector<Rate>{{2400000, 30}, {1920000, 30}}));
}

TEST(SessionVideo, RtpTimestampsFollowTheCaptureTime) {
  auto& log = velmora::testing::LogRecorder::get();
  log.take();
  auto screen = fake_screen({test_display(0, 1280, 720, 0)});
  FakeAgent f(with_screen(screen));
  auto v = f.admit("vid-rtp");
  // Pictures go out once the session saw the peer connected.
  v.peer->set_state(rtc::PeerConnectionState::Connected);
  ASSERT_TRUE(log.wait_for("peer state: connected", 20s));
  // Pictures taken 100 ms and 1.5 s after the first one, handed on at once; the session's clock
  // stands still meanwhile.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> seen;
  for (auto at : {t0, t0 + 100ms, t0 + 1500ms}) {
    const std::vector<std::uint8_t> picture{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43};
    const std::size_t want = seen.size() + 1;
    ASSERT_TRUE(eventually([&] { return screen->send(EncodedFrame{picture, true, at}); }));
    ASSERT_TRUE(eventually([&] {
      seen = v.peer->video_timestamps();
      return seen.size() >= want;
    }));
    ASSERT_EQ(seen.size(), want);
  }
  EXPECT_EQ(seen[1] - seen[0], 9000u);
  EXPECT_EQ(seen[2] - seen[0], 135000u);
}

TEST(SessionVideo, AChangedDisplayListIsSentAndMapsThePointer) {
  auto screen = fake_screen({test_display(0, 1920, 1080, 0)});
  auto recorder = recording_input();
  AgentOptions o = with_screen(screen);
  o.facilities.input = recorder;
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  auto v = f.admit("vid-list");
  EXPECT_EQ(v.of_type("session_info").size(), 1u);
  // A tick with the same displays sends nothing.
  agent.clock().advance(3s);
  v.sync(1);
  EXPECT_EQ(v.of_type("session_info").size(), 1u);

  screen->set_displays({test_display(0, 2560, 1440, 0), test_display(1, 800, 600, 2560)});
  agent.clock().advance(3s);
  ASSERT_TRUE(eventually([&] { return v.of_type("session_info").size() == 2; }));
  const auto info = v.of_type("session_info")[1];
  EXPECT_EQ(info["displays"].size(), 2u);
  EXPECT_EQ(info["displays"][0]["width"], 2560);
  EXPECT_EQ(info["width"], 1920);
  EXPECT_EQ(info["height"], 1080);
  EXPECT_EQ(screen->set_rates().back(),
            preset_bitrate(protocol::QualityPreset::Medium, {1920, 1080}));

  (void)recorder->take();
  v.send({{"type", "mouse_move"}, {"mode", "abs"}, {"x", 960}, {"y", 540}});
  v.sync(2);
  EXPECT_EQ(recorder->take(), (std::vector<InputEvent>{desktop::MouseAbs{1280, 720}}));
}

}  // namespace
}  // namespace velmora::session::testing
