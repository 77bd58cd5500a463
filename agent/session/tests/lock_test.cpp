// Locking at the end of a session goes through the same lock as the viewer's "lock" action, and
// a lock that did not take is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/session/testing/fake_viewer.hpp"
#include "agent/session/testing/harness.hpp"
#include "agent/session/testing/session_doubles.hpp"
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

// A lock that takes its time, as one does while no locker answers, holds up nothing else of the
// session: a key sent after it arrives meanwhile, and the lock's outcome follows.
TEST(SessionLock, ALockThatTakesItsTimeDoesNotDelayAKeyEvent) {
  auto answer = std::make_shared<std::promise<void>>();
  std::shared_future<void> answered = answer->get_future().share();
  AgentOptions o;
  o.lock_workstation = [answered](bool) -> Status {
    answered.wait_for(std::chrono::seconds(10));
    return fail("no locker answered");
  };
  auto input = recording_input();
  o.facilities.input = input;
  FakeAgent f(std::move(o));
  auto v = f.admit("lock-key");
  ASSERT_TRUE(v.control);
  v.send({{"type", "action"}, {"name", "lock"}});
  v.send({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}});
  const bool arrived = input->events.wait_for(
      std::chrono::seconds(2), [](const std::vector<InputEvent>& e) { return !e.empty(); });
  answer->set_value();
  EXPECT_TRUE(arrived);
  auto result = v.wait_msg("action_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(
      *result,
      (json{{"type", "action_result"}, {"action", "lock"}, {"ok", false}, {"reason", "failed"}}));
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(f.agent.wait_bye("lock-key"));
}

}  // namespace
}  // namespace velmora::session::testing
