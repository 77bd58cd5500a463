// The session's control messages under a viewer that holds back reading, over the fake peer:
// they wait for room in order and are never dropped; a viewer that stops reading for the stall
// limit ends the session with the error.
#include <gtest/gtest.h>

#include "agent/files/link.hpp"
#include "agent/session/testing/fake_viewer.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::session::testing {
namespace {

bool is_pong(const std::string& text, std::uint64_t t) {
  auto j = json::parse(text, nullptr, false);
  return j.value("type", "") == "pong" && j["t"] == t;
}

// The viewer stops reading while its channel holds more than the session sends into.
void hold_back_with_a_full_channel(FakeViewer& v) {
  v.control->hold_reading();
  v.control->set_buffered(kChannelBufferCap + 1);
}

TEST(ControlFlow, RepliesWaitForRoomWhileTheViewerHoldsBackReading) {
  FakeAgent f;
  auto v = f.admit("cf-room");
  ASSERT_TRUE(v.control);
  hold_back_with_a_full_channel(v);
  for (std::uint64_t t = 1; t <= 3; ++t)
    v.send({{"type", "ping"}, {"t", t}});
  EXPECT_FALSE(v.control->wait_sent([](const std::string& s) { return is_pong(s, 1); }, 0,
                                    std::chrono::milliseconds(300)));
  v.control->read_all();
  ASSERT_TRUE(eventually([&] {
    f.agent.clock().advance(5ms);
    return v.control
        ->wait_sent([](const std::string& s) { return is_pong(s, 3); }, 0,
                    std::chrono::milliseconds(0))
        .has_value();
  }));
  std::vector<std::uint64_t> pongs;
  for (const auto& s : v.control->sent())
    if (auto j = json::parse(s, nullptr, false); j.value("type", "") == "pong")
      pongs.push_back(j["t"].get<std::uint64_t>());
  EXPECT_EQ(pongs, (std::vector<std::uint64_t>{1, 2, 3}));
  v.sync(4);
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(f.agent.wait_bye("cf-room"));
}

TEST(ControlFlow, AViewerThatStopsReadingTheControlChannelEndsTheSession) {
  auto& log = velmora::testing::LogRecorder::get();
  log.take();
  FakeAgent f;
  auto v = f.admit("cf-stall");
  ASSERT_TRUE(v.control);
  hold_back_with_a_full_channel(v);
  // The viewer keeps sending (so it is alive) but reads nothing.
  std::uint64_t t = 0;
  ASSERT_TRUE(eventually(
      [&] {
        v.send({{"type", "ping"}, {"t", ++t}});
        f.agent.clock().advance(1s);
        return !f.agent.state().session_snapshot("cf-stall");
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(f.agent.wait_bye("cf-stall"));
  EXPECT_TRUE(log.wait_for("the viewer stopped reading the control channel for", 5s));
  EXPECT_TRUE(eventually([&] { return v.peer->closed(); }));
}

// The session's end does not wait on a viewer that reads nothing: what still waits for the
// control channel is given up after a short while, and the peer connection closes.
TEST(ControlFlow, TheSessionsEndDoesNotWaitOnAViewerThatReadsNothing) {
  AgentOptions o;
  o.manual_clock = false;
  FakeAgent f(std::move(o));
  auto v = f.admit("cf-end");
  ASSERT_TRUE(v.control);
  hold_back_with_a_full_channel(v);
  v.send({{"type", "ping"}, {"t", 1}});  // its pong, and the close, wait in the outbox
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.agent.state().signal_session("cf-end", state::host_command::Disconnect{}));
  ASSERT_TRUE(eventually([&] { return v.peer->closed(); }, std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ASSERT_TRUE(f.agent.wait_bye("cf-end"));
}

}  // namespace
}  // namespace velmora::session::testing
