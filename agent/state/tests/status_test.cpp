#include <gtest/gtest.h>

#include "agent/state/agent_state.hpp"
#include "agent/state/tests/state_fixture.hpp"
#include "base/version.hpp"
#include "protocol/json.hpp"

namespace velmora::state {
namespace {

using testing::ControlQueue;
using testing::StateFixture;

// A state with something in every part of the status body.
std::shared_ptr<AgentState> fixture_state(StateFixture& f, Verification verification) {
  AgentConfig c = testing::fixture_config();
  c.permanent =
      PermanentPassword{protocol::base64_encode(std::vector<std::uint8_t>(32, 1)), 100000};
  c.settings.verification = verification;
  c.settings.allow_cidrs = {"10.0.0.0/8"};
  c.settings.log_files = {{"app", "C:\\logs\\app-{yyyy}{MM}{dd}.log"}};
  c.saved_devices = {{"Shop", "2222222222"}, {"Home", "1111111111"}};
  c.org_device = OrgDevice{"wss://s.example/ws/agent", "Velmora Ltd"};
  f.file_root = std::filesystem::path("/srv/in\xff");
  auto s = f.make(c, StateFlags{.test_pattern = true, .dry_run = true});
  s->init_connection({"wss://s.example/ws/agent", "secret-token", true});
  s->set_connection_status(protocol::ConnectionState::Connected, "");
  s->set_code("1234567890", true, 1700000000);
  s->set_disk_usage({{"C:", 500, 200}});
  protocol::DeviceStatus home;
  home.code = "1111111111";
  home.online = true;
  home.known = true;
  s->store_device_statuses({home});
  s->set_notice_collapsed(true);

  auto gb = s->register_session("b", "10.0.0.2", std::nullopt, std::nullopt,
                                ControlQueue::sender(std::make_shared<ControlQueue>()));
  auto ga = s->register_session("A", "10.0.0.1", "kim", "Kim's PC",
                                ControlQueue::sender(std::make_shared<ControlQueue>()));
  f.advance(std::chrono::milliseconds(5500));
  SessionUpdate pending;
  pending.status = SessionStatus::Pending;
  pending.pending_reason = "approval_required";
  pending.permissions = kDefaultPermissions;
  s->update_session_entry("b", gb, pending);
  SessionUpdate connected;
  connected.connected = true;
  connected.status = SessionStatus::Connected;
  connected.admitted_via = "password";
  connected.permissions = Permissions{.input = true, .file = true};
  connected.recording = true;
  connected.guard = SessionGuard{GuardLevel::Cover, FinCategory::Bank};
  s->update_session_entry("A", ga, connected);
  s->upsert_transfer("A", ga,
                     TransferInfo{"report.pdf", 1, TransferDirection::Download, 10, 20,
                                  TransferStatus::Running, 0, 2});
  f.advance(std::chrono::seconds(2));
  return s;
}

TEST(Status, SnapshotJsonIsExact) {
  StateFixture f;
  auto s = fixture_state(f, Verification::Both);
  std::string json = protocol::json::to_string(s->status_snapshot());
  std::string expected =
      R"({"device_id":"123456789","platform":"windows","version":")" + std::string(kVersion) +
      R"(",)"
      R"("server_url":"wss://s.example/ws/agent","server_is_default":false,)"
      R"("server_from_command_line":true,"token_set":true,)"
      R"("connection":{"state":"connected","detail":""},)"
      R"("code":{"code":"1234567890","display":"123 456 7890","pinned":true,"expires_at":1700000000},)"
      R"("saved_devices":[{"name":"Shop","code":"2222222222","status":null},)"
      R"({"name":"Home","code":"1111111111","status":{"code":"1111111111","known":true,"online":true,"disks":[]}}],)"
      R"("disks":[{"name":"C:","total":500,"free":200}],)"
      R"("log_upload":{"enabled":false,"url":"","forced_off":false,"state":"off","detail":"","last_sent_at":null,"sent":0,"dropped":0},)"
      R"("otp":")" +
      s->current_otp() +
      R"(","otp_length":8,"otp_digits_only":false,"has_permanent":true,)"
      R"("settings":{"approval":"both","verification":"both","otp_length":8,"otp_digits_only":false,)"
      R"("max_viewers":4,"allow_cidrs":["10.0.0.0/8"],"idle_minutes":10,"keep_awake":true,)"
      R"("lock_on_end":false,"allow_restart":false,"default_permissions":{"input":true,)"
      R"("clipboard":true,"file":true,"audio":true,"recording":false,"restart":false,)"
      R"("block_input":false},"watch_programs":[],"remote_programs":false,)"
      R"("log_files":[{"label":"app","pattern":"C:\\logs\\app-{yyyy}{MM}{dd}.log"}],)"
      R"("logon_access":true,"fin_guard":true},)"
      R"("sessions":[{"id":"A","source":"10.0.0.1","status":"connected","pending_reason":null,)"
      R"("admitted_via":"password","permissions":{"input":true,"clipboard":false,"file":true,)"
      R"("audio":false,"recording":false,"restart":false,"block_input":false},"since_secs":7,)"
      R"("user":"kim","viewer_name":"Kim's PC","recording":true,)"
      R"("guard":{"level":"cover","category":"bank"},)"
      R"("transfers":[{"name":"report.pdf","job":1,"direction":"download","bytes":10,"total":20,)"
      R"("status":"running","started_secs":5,"speed_bps":2}]},)"
      R"({"id":"b","source":"10.0.0.2","status":"pending","pending_reason":"approval_required",)"
      R"("admitted_via":null,"permissions":{"input":true,"clipboard":true,"file":true,"audio":true,)"
      R"("recording":false,"restart":false,"block_input":false},"since_secs":7,"user":null,)"
      R"("viewer_name":null,"recording":false,"guard":null,"transfers":[]}],)"
      R"("pending":1,"dry_run":true,"test_pattern":true,"autostart":true,"autostart_supported":true,)"
      R"("permissions":null,"file_root":"/srv/in\uFFFD","audit_pending":3,)"
      R"("org_device":{"name":"Velmora Ltd"},"notice_collapsed":true,"mobile":null})";
  // The replacement character is written as UTF-8.
  expected.replace(expected.find("\\uFFFD"), 6, "\xEF\xBF\xBD");
  EXPECT_EQ(json, expected);
}

TEST(Status, SnapshotEdges) {
  StateFixture f;
  auto s = fixture_state(f, Verification::Permanent);
  UiStatus st = s->status_snapshot();
  EXPECT_FALSE(st.otp);  // a one-time password exists, but does not count
  EXPECT_FALSE(s->current_otp().empty());

  // Right after start: no code, the state set at start, no company device for another server.
  StateFixture g;
  AgentConfig c = testing::fixture_config();
  c.org_device = OrgDevice{"wss://elsewhere/ws/agent", std::nullopt};
  auto fresh = g.make(c);
  UiStatus first = fresh->status_snapshot();
  EXPECT_FALSE(first.code);
  EXPECT_EQ(first.connection.state, protocol::ConnectionState::Connecting);
  EXPECT_EQ(first.connection.detail, "");
  EXPECT_FALSE(first.org_device);
  EXPECT_FALSE(first.file_root);
  EXPECT_EQ(first.pending, 0u);
  EXPECT_TRUE(first.otp);

  // Device statuses: a later answer without a code keeps its record until they are cleared.
  ASSERT_TRUE(fresh->save_device("One", "1111111111"));
  ASSERT_TRUE(fresh->save_device("Two", "2222222222"));
  protocol::DeviceStatus one, two;
  one.code = "1111111111";
  two.code = "2222222222";
  fresh->store_device_statuses({one, two});
  two.online = true;
  fresh->store_device_statuses({two});
  auto devices = fresh->status_snapshot().saved_devices;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].status, one);
  EXPECT_EQ(devices[1].status, two);
  fresh->clear_device_statuses();
  EXPECT_FALSE(fresh->status_snapshot().saved_devices[0].status);

  fresh->set_connection_status(protocol::ConnectionState::Error, "no route");
  EXPECT_EQ(fresh->status_snapshot().connection,
            (protocol::ConnectionStatus{protocol::ConnectionState::Error, "no route"}));
}

}  // namespace
}  // namespace velmora::state
