/*
 * Checks that the login-screen answer follows the marker's lifetime, and that an offer nobody
 * takes completes.
 */
#include "agent/runtime/handover.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "agent/runtime/tests/start_fixture.hpp"

namespace velmora::runtime {
namespace {

using testing::TempDir;

TEST(LoginScreenAgentActive, FollowsTheMarkerOutsideTheLoginScreenAgent) {
  TempDir dir;
  auto folder = dir.path() / "run";
  auto state = testing::make_state(dir.path());
  EXPECT_FALSE(login_screen_agent_active(*state, folder));
  {
    // The returned object owns the marker: it disappears at the end of this block, as the last
    // expectation shows.
    auto marker = platform::create_console_agent_marker(folder, state->identity().device_id);
    ASSERT_TRUE(marker);
    EXPECT_TRUE(login_screen_agent_active(*state, folder));
    // The login-screen agent never steps aside for its own marker.
    auto own = testing::make_state(dir.path());
    own->enter_login_screen_mode();
    EXPECT_FALSE(login_screen_agent_active(*own, folder));
  }
  EXPECT_FALSE(login_screen_agent_active(*state, folder));
}

TEST(HandOverSessions, ReturnsAtOnceWhenNoSessionTakesIt) {
  TempDir dir;
  auto state = testing::make_state(dir.path());
  Runtime rt(1, 1);
  auto run = [&] {
    // get() blocks until the coroutine has finished and rethrows what it threw.
    asio::co_spawn(rt.executor(), hand_over_sessions(state), asio::use_future).get();
  };
  run();  // no sessions
  // Counts the offers, to tell a session that refused the command from one that was never asked.
  int offered = 0;
  state->register_session("s1", "1.2.3.4", std::nullopt, std::nullopt, [&](state::HostCommand) {
    ++offered;
    return false;  // full or closed
  });
  run();
  EXPECT_EQ(offered, 1);
}

}  // namespace
}  // namespace velmora::runtime
