// The owner's session routes reaching real sessions: an aiortc viewer over the test signalling
// server, answered through the real listener.
#include <gtest/gtest.h>

#include "agent/session/testing/harness.hpp"
#include "api_fixture.hpp"

namespace velmora::api {
namespace {

using session::testing::Agent;
using session::testing::eventually;
using session::testing::tuned;
using testing::FixtureOptions;
using testing::HostUiFixture;
using testing::json;

// Fetches the status anew on each call, which lets the polling loops below see changes. The entry
// is returned as a copy because the parsed document dies with the call; an id that is not listed
// gives nullopt.
std::optional<json> session_in(const HostUiFixture& ui, const std::string& id) {
  auto status = ui.curl("GET", "/api/status").body_json();
  for (const auto& s : status["sessions"])
    if (s["id"] == id) return s;
  return std::nullopt;
}

// Takes one viewer from pending through accept, a permission change and disconnect, then has a
// second one rejected. Most steps are checked from both ends: the messages the viewer receives and
// what the status route reports.
TEST(SessionRoutesWithAViewer, AcceptPermissionsRejectAndDisconnect) {
  Agent agent(
      tuned([](state::AgentConfig& c) { c.settings.approval = protocol::Approval::Click; }));
  FixtureOptions o;
  // The harness owns the state; the listener only borrows it.
  o.state = std::shared_ptr<state::AgentState>(std::shared_ptr<void>(), &agent.state());
  HostUiFixture ui(std::move(o));

  auto v = agent.connect("h1");
  ASSERT_TRUE(v->wait_msg("pending"));
  // The status is polled because the viewer's message does not prove that the status already shows
  // the session.
  ASSERT_TRUE(eventually([&] {
    auto s = session_in(ui, "h1");
    return s && (*s)["status"] == "pending";
  }));
  EXPECT_EQ(ui.curl("GET", "/api/status").body_json()["pending"], 1);

  EXPECT_EQ(ui.curl("POST", "/api/sessions/h1/accept").body, R"({"ok":true})");
  auto result = v->wait_msg("auth_result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);
  ASSERT_TRUE(eventually([&] {
    auto s = session_in(ui, "h1");
    return s && (*s)["status"] == "connected" && (*s)["admitted_via"] == "host";
  }));

  // New rights reach the viewer and the status.
  auto perms = state::Settings{}.default_permissions;
  // Only this right differs from the defaults, so the checks below can look at it alone.
  perms.input = false;
  EXPECT_EQ(ui.post("/api/sessions/h1/permissions", protocol::json::to_string(perms)).body,
            R"({"ok":true})");
  // A missing input field defaults to true here, so only a message that explicitly turns it off
  // ends the wait.
  ASSERT_TRUE(v->wait([](const json& e) {
    return e.value("ev", "") == "msg" && e["msg"].value("type", "") == "permissions" &&
           e["msg"]["perms"].value("input", true) == false;
  }));
  ASSERT_TRUE(eventually([&] {
    auto s = session_in(ui, "h1");
    return s && (*s)["permissions"]["input"] == false;
  }));

  EXPECT_EQ(ui.curl("POST", "/api/sessions/h1/disconnect").body, R"({"ok":true})");
  auto close = v->wait_msg("close");
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["reason"], "closed_by_host");
  // The session is forgotten only after its goodbye was seen and the status no longer lists it.
  ASSERT_TRUE(agent.wait_bye("h1"));
  ASSERT_TRUE(eventually([&] { return !session_in(ui, "h1"); }));
  agent.forget("h1");

  // A second viewer, refused by the owner.
  auto w = agent.connect("h2");
  ASSERT_TRUE(w->wait_msg("pending"));
  ASSERT_TRUE(eventually([&] {
    auto s = session_in(ui, "h2");
    return s && (*s)["status"] == "pending";
  }));
  EXPECT_EQ(ui.curl("POST", "/api/sessions/h2/reject").body, R"({"ok":true})");
  auto refused = w->wait_msg("auth_result");
  ASSERT_TRUE(refused);
  // A refusal still produces an auth_result, with ok false, and the close that follows carries its
  // own reason.
  EXPECT_EQ((*refused)["ok"], false);
  auto closed = w->wait_msg("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "rejected");
  ASSERT_TRUE(agent.wait_bye("h2"));
  agent.forget("h2");
}

}  // namespace
}  // namespace velmora::api
