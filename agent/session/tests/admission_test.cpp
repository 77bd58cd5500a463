// Admission: by each password end to end with a real aiortc viewer, the host's click and the
// refusals over the in-process fake peer.
#include <gtest/gtest.h>

#include "agent/session/testing/fake_viewer.hpp"
#include "agent/session/testing/harness.hpp"

namespace velmora::session::testing {
namespace {

const std::vector<std::string> kAdmitted = {"auth_result", "permissions", "session_info",
                                            "cursor_shape"};

// Waits until the viewer holds the admission messages and returns every message so far.
template <class Viewer>
std::vector<json> admitted_messages(Viewer& v) {
  EXPECT_TRUE(v.wait_msg("cursor_shape"));
  return v.messages();
}

TEST(Admission, PasswordProofWithEachSecretAdmitsInOrder) {
  Agent agent;
  ASSERT_TRUE(agent.state().set_permanent_password("Perm-pass-42"));
  agent.state().set_code("1234567890", false, std::nullopt);
  ASSERT_TRUE(agent.state().code_snapshot().has_value());
  ASSERT_TRUE(agent.state().set_org_device(true, "Front desk"));

  const std::vector<std::pair<std::string, std::function<std::string()>>> secrets = {
      {"otp", [&] { return agent.state().current_otp(); }},
      {"permanent", [] { return std::string("Perm-pass-42"); }},
      {"code", [] { return std::string("1234567890"); }},
  };
  int n = 0;
  for (const auto& [name, secret] : secrets) {
    SCOPED_TRACE(name);
    const std::string id = "pw-" + std::to_string(++n);
    auto v = agent.connect(id);
    auto challenge = v->wait_msg("auth_challenge");
    ASSERT_TRUE(challenge);
    EXPECT_EQ((*challenge)["iterations"], 100000);
    EXPECT_EQ((*challenge)["salt"], "AAECAwQFBgcICQoLDA0ODw==");
    v->send({{"cmd", "proof"}, {"secret", secret()}});
    auto msgs = admitted_messages(*v);
    ASSERT_GE(msgs.size(), 6u);
    EXPECT_EQ(msgs[0], (json{{"type", "hello"}, {"version", 1}, {"platform", "windows"}}));
    EXPECT_EQ(msgs[1]["type"], "auth_challenge");
    const auto t = types(msgs);
    EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.begin() + 6), kAdmitted);
    EXPECT_EQ(msgs[2], (json{{"type", "auth_result"}, {"ok", true}, {"reason", nullptr}}));
    EXPECT_EQ(msgs[4]["displays"][0]["name"], "Test pattern");
    EXPECT_EQ(msgs[4]["width"], 1280);
    EXPECT_EQ(msgs[4]["height"], 720);
    EXPECT_EQ(msgs[5]["width"], 12);
    EXPECT_EQ(msgs[5]["height"], 18);
    ASSERT_TRUE(eventually([&] {
      auto s = agent.state().session_snapshot(id);
      return s && s->status == state::SessionStatus::Connected;
    }));
    auto view = agent.state().session_snapshot(id);
    EXPECT_EQ(view->admitted_via, std::optional<std::string>("password"));

    v->send({{"cmd", "send"}, {"msg", {{"type", "ping"}, {"t", 125}}}});
    auto pong = v->wait_msg("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["t"], 125);

    v->send({{"cmd", "send"}, {"msg", {{"type", "close"}, {"reason", "ended"}}}});
    ASSERT_TRUE(agent.wait_bye(id));
    agent.forget(id);
    EXPECT_FALSE(agent.state().session_snapshot(id));
  }

  // The signalling of one session: connect_reply, then the answer before any candidate of ours.
  auto sig = agent.signals_of("pw-1");
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig[0]["payload"]["kind"], "sdp");
  EXPECT_EQ(sig[0]["payload"]["sdp_type"], "answer");
  EXPECT_EQ(sig.back()["payload"]["kind"], "bye");
  const std::string answer = sig[0]["payload"]["sdp"];
  for (std::size_t at = 0; (at = answer.find("a=ssrc:", at)) != std::string::npos; ++at)
    EXPECT_EQ(std::stoul(answer.substr(at + 7)) % 2, 1u);
  EXPECT_NE(answer.find("a=msid:velmora screen"), std::string::npos);
  EXPECT_NE(answer.find("a=msid:velmora-audio audio"), std::string::npos);

  auto oks = agent.audits().of("auth_ok");
  ASSERT_EQ(oks.size(), 3u);
  EXPECT_EQ(oks[0]["method"], "password");
  auto closes = agent.audits().of("close");
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0]["ok"], true);
}

TEST(Admission, WrongPasswordWaitsForTheHostWhoseClickAdmits) {
  FakeAgent f;
  auto& agent = f.agent;
  auto v = f.open("click-1");
  ASSERT_TRUE(v.wait_msg("auth_challenge"));
  v.prove("not-the-password");
  auto pending = v.wait_msg("pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["reason"], "wrong_password");
  ASSERT_TRUE(eventually([&] {
    auto s = agent.state().session_snapshot("click-1");
    return s && s->status == state::SessionStatus::Pending;
  }));
  EXPECT_EQ(agent.audits().of("auth_fail").size(), 1u);
  // A proof while pending is not looked at.
  v.prove(agent.state().current_otp());
  ASSERT_TRUE(agent.state().signal_session("click-1", state::host_command::Accept{}));
  auto msgs = admitted_messages(v);
  EXPECT_EQ(types(msgs),
            (std::vector<std::string>{"hello", "auth_challenge", "pending", "auth_result",
                                      "permissions", "session_info", "cursor_shape"}));
  EXPECT_EQ(agent.audits().of("auth_fail").size(), 1u);
  ASSERT_TRUE(eventually([&] {
    return agent.state().session_snapshot("click-1")->status == state::SessionStatus::Connected;
  }));
  EXPECT_EQ(agent.state().session_snapshot("click-1")->admitted_via,
            std::optional<std::string>("host"));
  ASSERT_TRUE(agent.state().signal_session("click-1", state::host_command::Disconnect{}));
  auto close = v.wait_msg("close");
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["reason"], "closed_by_host");
  ASSERT_TRUE(agent.wait_bye("click-1"));
}

TEST(Admission, ClickModeAsksTheHostAndRejectEnds) {
  FakeAgent f(
      tuned([](state::AgentConfig& c) { c.settings.approval = protocol::Approval::Click; }));
  auto& agent = f.agent;
  auto v = f.open("rej-1");
  auto pending = v.wait_msg("pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["reason"], "approval_required");
  ASSERT_TRUE(agent.state().signal_session("rej-1", state::host_command::Reject{}));
  ASSERT_TRUE(v.wait_msg("close"));
  EXPECT_EQ(types(v.messages()),
            (std::vector<std::string>{"hello", "pending", "auth_result", "close"}));
  EXPECT_EQ(v.messages()[2]["reason"], "rejected");
  EXPECT_EQ(v.messages()[3]["reason"], "rejected");
  ASSERT_TRUE(agent.wait_bye("rej-1"));
}

TEST(Admission, PasswordModeWithoutASecretEndsWithNoPassword) {
  FakeAgent f(tuned([](state::AgentConfig& c) {
    c.settings.approval = protocol::Approval::Password;
    c.settings.verification = protocol::Verification::Permanent;
  }));
  auto& agent = f.agent;
  auto v = f.open("nopw");
  ASSERT_TRUE(v.wait_msg("auth_result"));
  EXPECT_EQ(v.messages()[1],
            (json{{"type", "auth_result"}, {"ok", false}, {"reason", "no_password"}}));
  ASSERT_TRUE(agent.wait_bye("nopw"));
}

}  // namespace
}  // namespace velmora::session::testing
