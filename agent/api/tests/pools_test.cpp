// The host API's own routes answer while blocking work of another kind hangs.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "agent/device/power.hpp"
#include "api_fixture.hpp"
#include "platform/testing/event_log.hpp"
#include "platform/testing/mock_logind.hpp"

namespace velmora::api::testing {
namespace {

// A logind whose GetSessionByPID never answers: its loop sleeps in the first call, and every
// later call waits behind it.
void hang(const velmora::testing::MockLogind& logind) {
  logind.mock("AddMethod",
              "sssss org.freedesktop.login1.Manager GetSessionByPID u o "
              "'__import__(\"time\").sleep(600)'");
}

TEST(BlockingPools, RoutesAnswerWhileEveryLogindThreadWaits) {
  TempDir bus_dir{"velmora-logind"};
  const std::string bus = "unix:path=" + (bus_dir.path() / "bus").string();
  velmora::testing::EventLog<int> locking;
  FixtureOptions o;
  o.services = [&](state::StateServices& s) {
    s.lock_workstation = [&](bool dry_run) {
      locking.push(1);
      device::PowerEnv env;
      env.bus_address = bus;
      env.session_bus_address = bus;
      return device::lock_workstation(dry_run, env);
    };
  };
  HostUiFixture ui(std::move(o));
  // Declared after the host UI: it ends first, which fails the waiting calls, so the runtime's
  // pools can be joined.
  velmora::testing::MockLogind logind(bus_dir.path());
  hang(logind);

  // Locks as the viewers' sessions ask for them, on the pool of logind calls.
  auto& pool = ui.runtime().logind_pool();
  const std::size_t threads = runtime::Runtime::kDefaultLogindThreads;
  for (std::size_t i = 0; i < threads + 2; ++i)
    boost::asio::post(pool, [state = &ui.state()] { (void)state->lock_screen(); });
  ASSERT_TRUE(locking.wait_for_count(threads, 10s));

  auto status = ui.curl("GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  auto settings = ui.post("/api/settings", R"({"keep_awake":false})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.body_json()["settings"]["keep_awake"], false);
  auto otp = ui.post("/api/otp/refresh");
  EXPECT_EQ(otp.status, 200);
  // No lock got past the hung logind while the routes answered.
  EXPECT_EQ(locking.size(), threads);
}

}  // namespace
}  // namespace velmora::api::testing
