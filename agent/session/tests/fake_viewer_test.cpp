// The session over the in-process fake peer, through the real signalling path: admission,
// control and the session clock without a viewer process.
#include <gtest/gtest.h>

#include "agent/session/testing/fake_peer.hpp"
#include "agent/session/testing/fake_screen.hpp"
#include "agent/session/tests/harness.hpp"
#include "agent/state/otp.hpp"
#include "protocol/proof.hpp"

namespace velmora::session::testing {
namespace {

// The viewer's end of a fake session: its peer and control channel, with the session's control
// messages read as JSON.
struct FakeViewer {
  std::shared_ptr<FakePeer> peer;
  std::shared_ptr<FakeChannel> control;

  std::optional<json> wait_msg(std::string_view type, std::size_t from = 0) {
    auto i = control->wait_sent(
        [&](const std::string& t) {
          return json::parse(t, nullptr, false).value("type", "") == type;
        },
        from);
    if (!i) return std::nullopt;
    return json::parse(control->sent()[*i]);
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& t : control->sent())
      out.push_back(json::parse(t, nullptr, false).value("type", ""));
    return out;
  }
  void send(const json& msg) { control->receive(msg.dump()); }
  // A ping answered: everything sent before it has been handled.
  void sync(std::uint64_t t) {
    send({{"type", "ping"}, {"t", t}});
    EXPECT_TRUE(control->wait_sent([&](const std::string& s) {
      auto j = json::parse(s, nullptr, false);
      return j.value("type", "") == "pong" && j["t"] == t;
    })) << ::testing::PrintToString(control->sent());
  }
  // The proof of `secret` for the challenge the session sent.
  void prove(const std::string& secret) {
    auto challenge = wait_msg("auth_challenge");
    ASSERT_TRUE(challenge);
    auto salt = protocol::base64_decode((*challenge)["salt"].get<std::string>());
    auto nonce = protocol::base64_decode((*challenge)["challenge"].get<std::string>());
    ASSERT_TRUE(salt && nonce);
    const auto mac = protocol::auth_proof_mac(state::derive_key(secret, *salt), *nonce,
                                              kFakeOfferFingerprint, kFakeAnswerFingerprint);
    send({{"type", "auth_proof"}, {"proof", protocol::base64_encode(mac)}});
  }
};

// Asks for session `id`, relays the fake offer and opens the control channel once answered.
FakeViewer open_fake(Agent& agent, FakePeers& peers, std::size_t n, const std::string& id) {
  agent.request(id);
  FakeViewer v;
  v.peer = peers.wait(n);
  EXPECT_TRUE(v.peer);
  if (!v.peer) return v;
  agent.push(Agent::offer_signal(id, fake_offer()));
  EXPECT_TRUE(agent.wait_for([&](const json& j) {
    return j.value("type", "") == "signal" && j.value("session_id", "") == id &&
           j["payload"].value("kind", "") == "sdp";
  }));
  v.control = v.peer->add_channel("control");
  v.control->open();
  return v;
}

struct FakeAgent {
  explicit FakeAgent(AgentOptions o = {}) : agent((o.peers = peers->factory(), std::move(o))) {}
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  Agent agent;
};

TEST(FakeViewer, APasswordProofAdmitsAndTheControlChannelAnswers) {
  FakeAgent f;
  auto v = open_fake(f.agent, *f.peers, 0, "fk-1");
  ASSERT_TRUE(v.control);
  v.prove(f.agent.state().current_otp());
  ASSERT_TRUE(v.wait_msg("cursor_shape"));
  EXPECT_EQ(v.types(), (std::vector<std::string>{"hello", "auth_challenge", "auth_result",
                                                 "permissions", "session_info", "cursor_shape"}));
  EXPECT_EQ(*v.wait_msg("auth_result"),
            (json{{"type", "auth_result"}, {"ok", true}, {"reason", nullptr}}));
  ASSERT_TRUE(eventually([&] {
    auto s = f.agent.state().session_snapshot("fk-1");
    return s && s->status == state::SessionStatus::Connected;
  }));
  v.sync(7);
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(f.agent.wait_bye("fk-1"));
  EXPECT_TRUE(eventually([&] { return v.peer->closed(); }));
}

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

TEST(FakeViewer, TheAdmissionDeadlineFollowsTheSessionClock) {
  FakeAgent f;
  auto v = open_fake(f.agent, *f.peers, 0, "fk-late");
  ASSERT_TRUE(v.control);
  ASSERT_TRUE(v.wait_msg("auth_challenge"));
  f.agent.clock().advance(179s);
  v.send({{"type", "ping"}, {"t", 1}});  // not admitted: no answer
  f.agent.clock().advance(1s);
  auto r = v.wait_msg("auth_result");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reason"], "timeout");
  ASSERT_TRUE(f.agent.wait_bye("fk-late"));
  EXPECT_EQ(v.types(), (std::vector<std::string>{"hello", "auth_challenge", "auth_result"}));
}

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
  v.peer->request_keyframe();
  v.send({{"type", "request_keyframe"}});
  v.sync(1);
  std::size_t keyframes = 0;
  for (const auto& c : screen->taken())
    keyframes += std::holds_alternative<encoder_command::Keyframe>(c);
  EXPECT_EQ(keyframes, 2u);

  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> picture{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  for (auto at : {t0, t0 + 40ms, t0 + 2s}) {
    const std::size_t before = v.peer->video_timestamps().size();
    ASSERT_TRUE(eventually([&] { return screen->send(EncodedFrame{picture, true, at}); }));
    ASSERT_TRUE(eventually([&] { return v.peer->video_timestamps().size() > before; }));
  }
  const auto ts = v.peer->video_timestamps();
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts[1] - ts[0], 3600u);
  EXPECT_EQ(ts[2] - ts[0], 180000u);
}

}  // namespace
}  // namespace velmora::session::testing
