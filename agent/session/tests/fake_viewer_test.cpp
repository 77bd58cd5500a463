// The session over the in-process fake peer, through the real signalling path: admission,
// control and the session clock without a viewer process.
#include <gtest/gtest.h>

#include "agent/session/testing/fake_screen.hpp"
#include "agent/session/testing/fake_viewer.hpp"

namespace velmora::session::testing {
namespace {

// A session under the default settings challenges for a password and, once that is proved, sends
// its opening messages in a fixed order. Waiting for "cursor_shape", the last of them, makes the
// exact comparison of types() below possible: an earlier look could find the list half filled.
TEST(FakeViewer, APasswordProofAdmitsAndTheControlChannelAnswers) {
  FakeAgent f;
  auto v = open_fake(f.agent, *f.peers, 0, "fk-1");
  ASSERT_TRUE(v.control);
  v.prove(f.agent.state().current_otp());
  ASSERT_TRUE(v.wait_msg("cursor_shape"));
  EXPECT_EQ(v.types(), (std::vector<std::string>{"hello", "auth_challenge", "auth_result",
                                                 "permissions", "session_info", "cursor_shape"}));
  // The wait also finds a message that has already arrived, so replies can be examined after the
  // whole sequence is in.
  EXPECT_EQ(*v.wait_msg("auth_result"),
            (json{{"type", "auth_result"}, {"ok", true}, {"reason", nullptr}}));
  // The status is polled because the viewer's messages and the agent's shared state are observed
  // separately; having one does not prove the other is up to date.
  ASSERT_TRUE(eventually([&] {
    auto s = f.agent.state().session_snapshot("fk-1");
    return s && s->status == state::SessionStatus::Connected;
  }));
  v.sync(7);
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(f.agent.wait_bye("fk-1"));
  EXPECT_TRUE(eventually([&] { return v.peer->closed(); }));
}

// With approval set to Password a single wrong proof is final: the viewer gets the reason, the
// session says bye, and exactly one "auth_fail" is audited. The audit is counted only after the
// bye, when the session has ended.
TEST(FakeViewer, AWrongProofInPasswordModeEndsTheSession) {
  FakeAgent f(
      tuned([](state::AgentConfig& c) { c.settings.approval = protocol::Approval::Password; }));
  auto v = open_fake(f.agent, *f.peers, 0, "fk-wrong");
  ASSERT_TRUE(v.control);
  v.prove("not-the-password");
  auto r = v.wait_msg("auth_result");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reason"], "wrong_password");
  ASSERT_TRUE(f.agent.wait_bye("fk-wrong"));
  EXPECT_EQ(f.agent.audits().of("auth_fail").size(), 1u);
}

// Under Click approval no "auth_challenge" is sent; "pending" takes its place and the host's
// command decides. One agent serves both sessions, so the reject half also shows that an ended
// session leaves the agent usable.
TEST(FakeViewer, TheHostsClickAdmitsOrRejects) {
  FakeAgent f(
      tuned([](state::AgentConfig& c) { c.settings.approval = protocol::Approval::Click; }));
  {
    auto v = open_fake(f.agent, *f.peers, 0, "fk-click");
    ASSERT_TRUE(v.control);
    auto pending = v.wait_msg("pending");
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)["reason"], "approval_required");
    // The host's command goes in through the agent's state, so the test first waits until that
    // state, and not just the viewer, shows the session as Pending.
    ASSERT_TRUE(eventually([&] {
      auto s = f.agent.state().session_snapshot("fk-click");
      return s && s->status == state::SessionStatus::Pending;
    }));
    ASSERT_TRUE(f.agent.state().signal_session("fk-click", state::host_command::Accept{}));
    ASSERT_TRUE(v.wait_msg("cursor_shape"));
    EXPECT_EQ(v.types(), (std::vector<std::string>{"hello", "pending", "auth_result", "permissions",
                                                   "session_info", "cursor_shape"}));
    // The snapshot records who let the viewer in, here "host", which tells a click from a
    // password.
    ASSERT_TRUE(eventually([&] {
      auto s = f.agent.state().session_snapshot("fk-click");
      return s && s->admitted_via == std::optional<std::string>("host");
    }));
    v.send({{"type", "close"}, {"reason", "ended"}});
    ASSERT_TRUE(f.agent.wait_bye("fk-click"));
  }
  // Peers are picked by index in the agent's fake factory; the accepted session took 0, so this
  // one is 1.
  auto v = open_fake(f.agent, *f.peers, 1, "fk-reject");
  ASSERT_TRUE(v.control);
  ASSERT_TRUE(v.wait_msg("pending"));
  ASSERT_TRUE(f.agent.state().signal_session("fk-reject", state::host_command::Reject{}));
  ASSERT_TRUE(v.wait_msg("close"));
  // A rejection still sends "auth_result" before "close", and neither permissions nor session info
  // reach a viewer that was not admitted.
  EXPECT_EQ(v.types(), (std::vector<std::string>{"hello", "pending", "auth_result", "close"}));
  EXPECT_EQ((*v.wait_msg("auth_result"))["reason"], "rejected");
  ASSERT_TRUE(f.agent.wait_bye("fk-reject"));
}

// The deadline is 180 s on the agent's own clock, which the test moves by hand, so nothing really
// waits. At 179 s the session is still open; the next second brings it to exactly 180 s and ends
// it.
TEST(FakeViewer, TheAdmissionDeadlineFollowsTheSessionClock) {
  FakeAgent f;
  auto v = open_fake(f.agent, *f.peers, 0, "fk-late");
  ASSERT_TRUE(v.control);
  // The challenge shows that the session has started before the clock is moved.
  ASSERT_TRUE(v.wait_msg("auth_challenge"));
  f.agent.clock().advance(179s);
  v.send({{"type", "ping"}, {"t", 1}});  // not admitted: no answer
  f.agent.clock().advance(1s);
  auto r = v.wait_msg("auth_result");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reason"], "timeout");
  ASSERT_TRUE(f.agent.wait_bye("fk-late"));
  // The exact list is what proves the ping went unanswered: a reply to it would appear as an extra
  // type.
  EXPECT_EQ(v.types(), (std::vector<std::string>{"hello", "auth_challenge", "auth_result"}));
}

// Key frame requests reach the screen by two routes, and each sent picture is stamped from its
// capture time. The screen is created here and shared with the agent so that the test can read the
// commands it took and feed it frames.
TEST(FakeViewer, KeyFramesOnRequestAndTimestampsFromTheCaptureTime) {
  auto screen = fake_screen({test_display(0, 1280, 720, 0)});
  AgentOptions o;
  o.facilities.screen = screen;
  FakeAgent f(std::move(o));
  auto v = open_fake(f.agent, *f.peers, 0, "fk-video");
  ASSERT_TRUE(v.control);
  v.prove(f.agent.state().current_otp());
  ASSERT_TRUE(v.wait_msg("cursor_shape"));
  v.peer->set_state(rtc::PeerConnectionState::Connected);
  // One request comes from the peer connection and one from the control channel. Each must become
  // its own KeyframeCommand, hence the count of 2 awaited below.
  v.peer->request_keyframe();
  v.send({{"type", "request_keyframe"}});
  v.sync(1);
  // The peer's request and state come on their own queue, not behind the control channel: once
  // its request is served, so is the state before it.
  auto keyframes = [&] {
    std::size_t n = 0;
    for (const auto& c : screen->taken())
      n += std::holds_alternative<video::KeyframeCommand>(c);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return keyframes() == 2u; })) << keyframes();

  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> picture{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  // The capture times are made up rather than waited for: the last frame claims to be 2 s after
  // the first although it is sent at once, so stamps taken from the sending time would fail.
  for (auto at : {t0, t0 + 40ms, t0 + 2s}) {
    // Each frame must produce its timestamp before the next is sent, which keeps the three entries
    // in step with the three capture times.
    const std::size_t before = v.peer->video_timestamps().size();
    ASSERT_TRUE(eventually([&] { return screen->send(EncodedFrame{picture, true, at}); }));
    ASSERT_TRUE(eventually([&] { return v.peer->video_timestamps().size() > before; }));
  }
  const auto ts = v.peer->video_timestamps();
  ASSERT_EQ(ts.size(), 3u);
  // Video timestamps run at 90 kHz: 40 ms gives 0.04 * 90000 = 3600 and 2 s gives 180000. Only
  // differences are compared, so the first value may be anything.
  EXPECT_EQ(ts[1] - ts[0], 3600u);
  EXPECT_EQ(ts[2] - ts[0], 180000u);
}

}  // namespace
}  // namespace velmora::session::testing
