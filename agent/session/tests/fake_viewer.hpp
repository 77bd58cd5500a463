// A viewer of the fake peer, through the test signalling server of the harness.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/session/testing/fake_peer.hpp"
#include "agent/session/tests/harness.hpp"
#include "agent/state/otp.hpp"
#include "protocol/proof.hpp"

namespace velmora::session::testing {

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
                                              fake_offer_fingerprint(), kFakeAnswerFingerprint);
    send({{"type", "auth_proof"}, {"proof", protocol::base64_encode(mac)}});
  }
};

// Asks for session `id`, relays the fake offer and opens the control channel once answered.
inline FakeViewer open_fake(Agent& agent, FakePeers& peers, std::size_t n, const std::string& id) {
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

}  // namespace velmora::session::testing
