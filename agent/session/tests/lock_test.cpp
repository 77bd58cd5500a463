// Locking at the end of a session goes through the same lock as the viewer's "lock" action, and
// a lock that did not take is reported.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/session/testing/fake_viewer.hpp"
#include "agent/session/testing/harness.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::session::testing {
namespace {

TEST(SessionLock, LockOnEndReportsALockThatDidNotTake) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  AgentOptions o;
  o.lock_workstation = [calls](bool) -> Status {
    ++*calls;
    return fail("session c1 did not lock within 3000 ms");
  };
  o.tune = [](state::AgentConfig& c) { c.settings.lock_on_end = true; };
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  auto& logs = velmora::testing::LogRecorder::get();
  auto v = f.admit("lock-end");
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent.wait_bye("lock-end"));
  EXPECT_TRUE(eventually([&] { return calls->load() == 1; }));
  EXPECT_TRUE(logs.wait_for("lock workstation: session c1 did not lock within 3000 ms",
                            std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velmora::session::testing
