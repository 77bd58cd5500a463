// Saved devices and the company-device record.
#include <gtest/gtest.h>

#include "agent/state/agent_state.hpp"
#include "agent/state/tests/state_fixture.hpp"

namespace velmora::state {
namespace {

using testing::StateFixture;

TEST(Devices, SavedDevicesAndCompanyDevice) {
  StateFixture f;
  auto s = f.make();
  std::string korean;
  for (int i = 0; i < 40; ++i)
    korean += "\xEA\xB0\x80";  // U+AC00
  ASSERT_TRUE(s->save_device(korean, "1111111111"));
  EXPECT_EQ(s->save_device(korean + "\xEA\xB0\x80", "2222222222").error().what(), "name_too_long");
  ASSERT_TRUE(s->save_device("  ", "2222222222"));
  EXPECT_EQ(s->config_snapshot().saved_devices.at(1).name, "222 222 2222");
  EXPECT_EQ(f.rec().devices_changed, 2);
  EXPECT_EQ(s->remove_device("3333333333").error().what(), "not_found");
  ASSERT_TRUE(s->save_device("Renamed", "1111111111"));
  EXPECT_EQ(s->saved_device_codes(), (std::vector<std::string>{"1111111111", "2222222222"}));
  EXPECT_EQ(s->config_snapshot().saved_devices.at(0).name, "Renamed");
  for (int i = 2; i < 200; ++i)
    ASSERT_TRUE(s->save_device("d", std::to_string(5000000000ll + i)));
  EXPECT_EQ(s->save_device("d", "4444444444").error().what(), "too_many");
  EXPECT_TRUE(s->save_device("again", "1111111111"));
  ASSERT_TRUE(s->remove_device("2222222222"));
  EXPECT_EQ(s->saved_device_codes().size(), 199u);

  ASSERT_TRUE(s->set_org_device(true, std::string(50, 'n')));
  EXPECT_EQ(s->org_device_for_current_server()->name, std::string(40, 'n'));
  std::string before = f.file();
  ASSERT_TRUE(s->set_org_device(true, std::string(40, 'n')));
  EXPECT_EQ(f.file(), before);
  s->init_connection({"wss://other/ws/agent", "", false});
  EXPECT_FALSE(s->org_device_for_current_server());
  EXPECT_TRUE(s->config_snapshot().org_device);
}

}  // namespace
}  // namespace velmora::state
