// A viewer of the fake peer, of an agent of the harness.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/session/testing/fake_peer.hpp"
#include "agent/session/testing/harness.hpp"
#include "agent/state/otp.hpp"
#include "protocol/proof.hpp"

namespace velmora::session::testing {

// The viewer's end of a fake session: its peer and control channel, with the session's control
// messages read as JSON.
struct FakeViewer {
  std::shared_ptr<FakePeer> peer;
  std::shared_ptr<FakeChannel> control;
  std::string offer_fp = fake_offer_fingerprint();  // the first fingerprint line of its offer

  // The first message from index `from` on that matches.
  std::optional<json> wait(const std::function<bool(const json&)>& match, std::size_t from = 0,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto i = control->wait_sent(
        [&](const std::string& t) { return match(json::parse(t, nullptr, false)); }, from, limit);
    if (!i) return std::nullopt;
    return json::parse(control->sent()[*i]);
  }
  std::optional<json> wait_msg(std::string_view type, std::size_t from = 0) {
    return wait([&](const json& j) { return j.value("type", "") == type; }, from);
  }
  std::vector<json> messages() {
    std::vector<json> out;
    for (const auto& t : control->sent())
      out.push_back(json::parse(t, nullptr, false));
    return out;
  }
  std::vector<json> of_type(std::string_view type) {
    std::vector<json> out;
    for (auto& m : messages())
      if (m.value("type", "") == type) out.push_back(std::move(m));
    return out;
  }
  std::vector<std::string> types() { return testing::types(messages()); }
  void send(const json& msg) { control->receive(msg.dump()); }
  // A ping answered: everything sent before it has been handled.
  void sync(std::uint64_t t) {
    send({{"type", "ping"}, {"t", t}});
    EXPECT_TRUE(wait([&](const json& j) { return j.value("type", "") == "pong" && j["t"] == t; }))
        << ::testing::PrintToString(control->sent());
  }
  // The proof of `secret` for the challenge the session sent.
  void prove(const std::string& secret) {
    auto challenge = wait_msg("auth_challenge");
    ASSERT_TRUE(challenge);
    auto salt = protocol::base64_decode((*challenge)["salt"].get<std::string>());
    auto nonce = protocol::base64_decode((*challenge)["challenge"].get<std::string>());
    ASSERT_TRUE(salt && nonce);
    const auto mac = protocol::auth_proof_mac(state::derive_key(secret, *salt), *nonce, offer_fp,
                                              kFakeAnswerFingerprint);
    send({{"type", "auth_proof"}, {"proof", protocol::base64_encode(mac)}});
  }
};

struct FakeOpen {
  std::string offer = fake_offer();
  std::function<void()> before_offer;  // after the request, before the offer is relayed
};

// Asks for session `id` (the n-th peer made), relays the offer and opens the control channel once
// answered.
inline FakeViewer open_fake(AgentBase& agent, FakePeers& peers, std::size_t n,
                            const std::string& id, FakeOpen how = {}) {
  agent.request(id);
  FakeViewer v;
  v.peer = peers.wait(n);
  EXPECT_TRUE(v.peer);
  if (!v.peer) return v;
  if (auto fp = protocol::sdp_fingerprint(how.offer)) v.offer_fp = *fp;
  if (how.before_offer) how.before_offer();
  agent.push(AgentBase::offer_signal(id, how.offer));
  EXPECT_TRUE(agent.wait_for([&](const json& j) {
    return j.value("type", "") == "signal" && j.value("session_id", "") == id &&
           j["payload"].value("kind", "") == "sdp";
  }));
  v.control = v.peer->add_channel("control");
  v.control->open();
  return v;
}

// An agent (in process, or `ServerAgent`) whose sessions' peers are fakes.
template <class A>
struct BasicFakeAgent {
  explicit BasicFakeAgent(AgentOptions o = {})
      : agent((o.peers = peers->factory(), std::move(o))) {}
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  A agent;
  std::size_t made = 0;  // peers asked for so far

  // The next session's viewer.
  FakeViewer open(const std::string& id, FakeOpen how = {}) {
    return open_fake(agent, *peers, made++, id, std::move(how));
  }
  // The next session's viewer, admitted with the current one-time password.
  FakeViewer admit(const std::string& id) {
    auto v = open(id);
    if (!v.control) return v;
    v.prove(agent.state().current_otp());
    EXPECT_TRUE(v.wait_msg("cursor_shape"));
    EXPECT_TRUE(eventually([&] {
      auto s = agent.state().session_snapshot(id);
      return s && s->status == state::SessionStatus::Connected;
    }));
    return v;
  }
};

using FakeAgent = BasicFakeAgent<Agent>;
using FakeServerAgent = BasicFakeAgent<ServerAgent>;

}  // namespace velmora::session::testing
