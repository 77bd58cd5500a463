// The live server connection, its stored address and token, and the owner switches beside them.
#include <gtest/gtest.h>

#include "agent/state/agent_state.hpp"
#include "agent/state/tests/state_fixture.hpp"

namespace velmora::state {
namespace {

using testing::fixture_config;
using testing::StateFixture;

TEST(ServerConnection, AddressTokenAndSwitches) {
  StateFixture f;
  auto s = f.make();
  EXPECT_EQ(s->connection(), (Connection{"wss://s.example/ws/agent", "", false}));
  ASSERT_TRUE(s->set_connection("wss://n/ws/agent", "tok"));
  EXPECT_EQ(s->connection(), (Connection{"wss://n/ws/agent", "tok", false}));
  EXPECT_EQ(f.rec().reconnect, 1);
  ASSERT_TRUE(s->set_connection("  ", "again"));
  EXPECT_EQ(s->connection(), (Connection{std::string(kDefaultServerUrl), "again", false}));
  EXPECT_FALSE(s->config_snapshot().server_url);
  EXPECT_EQ(s->config_snapshot().access_token, "again");
  ASSERT_TRUE(s->set_connection("", std::nullopt));
  EXPECT_FALSE(s->config_snapshot().access_token);

  s->init_connection({"wss://cli/ws/agent", "t", true});
  ASSERT_TRUE(s->set_connection("wss://n2/ws/agent", std::nullopt));
  EXPECT_EQ(s->config_snapshot().server_url, "wss://n2/ws/agent");
  EXPECT_EQ(s->connection().server_url, "wss://cli/ws/agent");
  EXPECT_EQ(f.rec().reconnect, 3);

  std::string before = f.file();
  ASSERT_TRUE(s->set_autostart_off(false));  // unchanged: nothing written
  EXPECT_EQ(f.file(), before);
  ASSERT_TRUE(s->set_log_upload(true));
  EXPECT_EQ(f.rec().log_shipping, std::vector<bool>{true});

  AgentConfig c = fixture_config();
  ASSERT_TRUE(remember_connection(f.path(), c, "wss://r/ws/agent", ""));
  EXPECT_EQ(c.access_token, "");
  std::string remembered = f.file();
  ASSERT_TRUE(remember_connection(f.path() / "x" / "y", c, "wss://r/ws/agent", ""));
  EXPECT_FALSE(std::filesystem::exists(f.path() / "x"));
}

}  // namespace
}  // namespace velmora::state
