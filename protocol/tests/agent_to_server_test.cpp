// The agent's messages to the server: the exact text of every kind.
#include "protocol/agent_to_server.hpp"

#include <gtest/gtest.h>

namespace velmora::protocol {
namespace {

using M = AgentToServer;

struct WriteCase {
  AgentToServer msg;
  std::string want;
};

const SysInfo kSys{"windows", "x86_64", "till-01", "clerk", 4, "0.2.4"};
constexpr const char* kSysText =
    R"({"os":"windows","arch":"x86_64","hostname":"till-01","user":"clerk","cpus":4,"version":"0.2.4"})";

const AuditEvent kEvent{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "auth_ok", 1766350000,
                        nlohmann::json{{"session", "s1"}, {"method", "grant"}}};

std::vector<WriteCase> cases() {
  return {
      {{M::Register{"dev-1", "s3cr\"t", "tok", "enrol-1", kSys}},
       std::string(
           R"({"type":"register","device_id":"dev-1","device_secret":"s3cr\"t","access_token":"tok","enrollment_token":"enrol-1","sysinfo":)") +
           kSysText + "}"},
      // A pinned server key (or no token at start) sends a null token; no access token is "".
      {{M::Register{"dev-1", "s", "", std::nullopt, kSys}},
       std::string(
           R"({"type":"register","device_id":"dev-1","device_secret":"s","access_token":"","enrollment_token":null,"sysinfo":)") +
           kSysText + "}"},
      {{M::Register{"d", "s", "", std::nullopt, std::nullopt}},
       R"({"type":"register","device_id":"d","device_secret":"s","access_token":"","enrollment_token":null,"sysinfo":null})"},
      {{M::ConnectReply{"sess-1", true, std::nullopt}},
       R"({"type":"connect_reply","session_id":"sess-1","accept":true,"reason":null})"},
      {{M::ConnectReply{"sess-2", false, "busy"}},
       R"({"type":"connect_reply","session_id":"sess-2","accept":false,"reason":"busy"})"},
      {{M::Signal{"sess-1", SignalPayload{SignalPayload::Sdp{"answer", "v=0\r\n"}}}},
       R"({"type":"signal","session_id":"sess-1","payload":{"kind":"sdp","sdp_type":"answer","sdp":"v=0\r\n"}})"},
      {{M::Signal{"sess-1", SignalPayload{SignalPayload::Bye{}}}},
       R"({"type":"signal","session_id":"sess-1","payload":{"kind":"bye"}})"},
      {{M::Audit{{kEvent, AuditEvent{"ff", "close", 0, nullptr}}}},
       R"({"type":"audit","events":[{"nonce":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","kind":"auth_ok","at":1766350000,"detail":{"method":"grant","session":"s1"}},)"
       R"({"nonce":"ff","kind":"close","at":0,"detail":null}]})"},
      {{M::Audit{}}, R"({"type":"audit","events":[]})"},
      {{M::SetCodePinned{true}}, R"({"type":"set_code_pinned","pinned":true})"},
      {{M::SetCodePinned{false}}, R"({"type":"set_code_pinned","pinned":false})"},
      {{M::NewCode{}}, R"({"type":"new_code"})"},
      {{M::StatusReport{}}, R"({"type":"status","disks":[]})"},
      {{M::StatusReport{{{"C:", 100, 40}, {"D:", 5, 0}},
                        Hardware{.serial = {{.name = "COM1", .cts = true}},
                                 .programs = std::vector<ProgramStatus>{{"pos", true, true}},
                                 .log_sources = {"pos"}},
                        NetInfo{"00:1a:2b:3c:4d:5e", "10.0.0.7", 16}}},
       R"({"type":"status","disks":[{"name":"C:","total":100,"free":40},{"name":"D:","total":5,"free":0}],)"
       R"("hardware":{"usb":[],"serial":[{"name":"COM1","busy":false,"dsr":false,"cts":true,"cd":false}],)"
       R"("programs":[{"label":"pos","running":true,"can_start":true}],"log_sources":["pos"]},)"
       R"("net":{"mac":"00:1a:2b:3c:4d:5e","ip":"10.0.0.7","prefix":16}})"},
      {{M::StatusReport{{}, std::nullopt, NetInfo{"aa:bb:cc:dd:ee:ff", "192.168.1.2", 24}}},
       R"({"type":"status","disks":[],"net":{"mac":"aa:bb:cc:dd:ee:ff","ip":"192.168.1.2","prefix":24}})"},
      {{M::PrinterCheckResult{"r1", {{"COM1", "ready", 9600}, {"COM2", "busy", std::nullopt}}, {}}},
       R"({"type":"printer_check_result","request_id":"r1","ports":[{"port":"COM1","status":"ready","baud":9600},{"port":"COM2","status":"busy"}]})"},
      {{M::PrinterCheckResult{"r2", {}, "error"}},
       R"({"type":"printer_check_result","request_id":"r2","ports":[],"error":"error"})"},
      {{M::PrinterTestResult{"r3", "ok"}},
       R"({"type":"printer_test_result","request_id":"r3","result":"ok"})"},
      {{M::ProgramControlResult{"r4", "failed", std::nullopt}},
       R"({"type":"program_control_result","request_id":"r4","result":"failed"})"},
      {{M::ProgramControlResult{"r5", "started", std::vector<ProgramStatus>{{"pos", true, false}}}},
       R"({"type":"program_control_result","request_id":"r5","result":"started","programs":[{"label":"pos","running":true}]})"},
      {{M::ProgramControlResult{"r6", "stopped", std::vector<ProgramStatus>{}}},
       R"({"type":"program_control_result","request_id":"r6","result":"stopped","programs":[]})"},
      {{M::WakeResult{"r7", "sent"}},
       R"({"type":"wake_result","request_id":"r7","result":"sent"})"},
      {{M::LogCollectPart{
           "r8", "pos", "C:\\pos\\a.log", {"line \x01", "\xEB\xA1\x9C\xEA\xB7\xB8"}}},
       R"({"type":"log_collect_part","request_id":"r8","source":"pos","file":"C:\\pos\\a.log","lines":["line \u0001",")"
       "\xEB\xA1\x9C\xEA\xB7\xB8"
       R"("]})"},
      {{M::LogCollectResult{"r9", "busy", 0, 0, 0, false}},
       R"({"type":"log_collect_result","request_id":"r9","result":"busy","files":0,"lines":0,"bytes":0})"},
      {{M::LogCollectResult{"r9", "ok", 3, 4294967295u, 18446744073709551615u, true}},
       R"({"type":"log_collect_result","request_id":"r9","result":"ok","files":3,"lines":4294967295,"bytes":18446744073709551615,"truncated":true})"},
      {{M::LookupDevices{{"123456789", "987 654 321"}}},
       R"({"type":"lookup_devices","codes":["123456789","987 654 321"]})"},
      {{M::OrgDeviceAck{true}}, R"({"type":"org_device_ack","managed":true})"},
      {{M::Ping{}}, R"({"type":"ping"})"},
  };
}

TEST(AgentToServer, WritesEveryKindExactly) {
  std::vector<bool> seen(std::variant_size_v<decltype(AgentToServer::value)>);
  for (const WriteCase& c : cases()) {
    seen[c.msg.value.index()] = true;
    EXPECT_EQ(c.msg.to_json(), c.want);
    std::string out = "[";
    c.msg.serialize(out);
    EXPECT_EQ(out, "[" + c.want);
  }
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i]) << "kind " << i;
}

TEST(AgentToServer, NestedRecordsMatchTheirOwnWriters) {
  const DiskUsage disk{"C:", 7, 3};
  const PortCheck port{"COM3", "offline", 115200};
  const Hardware hw{.usb = {{"TM", "USB001", "04B8:0202"}}, .program_control = true};
  std::string disk_text, port_text, hw_text, event_text;
  json::write(disk_text, disk);
  json::write(port_text, port);
  json::write(hw_text, hw);
  write_audit_event(event_text, kEvent);
  EXPECT_EQ((M{M::StatusReport{{disk}, hw, std::nullopt}}.to_json()),
            R"({"type":"status","disks":[)" + disk_text + R"(],"hardware":)" + hw_text + "}");
  EXPECT_EQ((M{M::PrinterCheckResult{"r", {port}, std::nullopt}}.to_json()),
            R"({"type":"printer_check_result","request_id":"r","ports":[)" + port_text + "]}");
  EXPECT_EQ((M{M::Audit{{kEvent}}}.to_json()), R"({"type":"audit","events":[)" + event_text + "]}");
}

}  // namespace
}  // namespace velmora::protocol
