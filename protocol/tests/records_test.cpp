// Device status and hardware inventory records: reading rules with their error texts, and the
// exact text written for each record.
#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include "protocol/signal.hpp"
#include "protocol/ui.hpp"

namespace velmora::protocol {
namespace {

// Reads `text` as one buffered value with `F` (as an enclosing message's reader does) and gives
// the written form of the result, or "error: " and the error text.
using Reader = std::string (*)(std::string_view);

template <class T>
std::string via(std::string_view text) {
  json::Document doc;
  if (auto parsed = json::parse(text, doc); !parsed) return "syntax: " + parsed.error().what();
  auto r = read_record<T>(json::Value(&doc, 0));
  return r ? json::to_string(*r) : "error: " + r.error().what();
}

constexpr Reader kStatus = via<DeviceStatus>;
constexpr Reader kStatusList = via<std::vector<DeviceStatus>>;
constexpr Reader kCheck = via<PrinterCheck>;
constexpr Reader kPort = via<PortCheck>;
constexpr Reader kPortList = via<std::vector<PortCheck>>;
constexpr Reader kDisk = via<DiskUsage>;
constexpr Reader kDiskList = via<std::vector<DiskUsage>>;
constexpr Reader kHardware = via<Hardware>;
constexpr Reader kUsb = via<UsbPrinter>;
constexpr Reader kSerial = via<SerialPort>;
constexpr Reader kProgram = via<ProgramStatus>;

struct ReadCase {
  Reader read;
  std::string text;
  std::string want;
};

class RecordRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordRead, ReadsOrFailsWithText) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

constexpr const char* kBare = R"({"code":"c1","known":true,"online":false,"disks":[]})";

INSTANTIATE_TEST_SUITE_P(
    DeviceStatusFamily, RecordRead,
    ::testing::Values(
        // Only the required members; defaults left out on writing, "disks" always written.
        ReadCase{kStatus, R"({"online":false,"known":true,"code":"c1"})", kBare},
        ReadCase{kStatus, R"({"code":"c1","known":true,"online":false,"disks":null})",
                 "error: invalid type: null, expected a sequence"},
        ReadCase{
            kStatus,
            R"({"code":"c1","known":true,"online":false,"hardware":null,"printer_check":null,"last_seen":null})",
            kBare},
        ReadCase{kStatus, R"({"code":"c1","known":true})", "error: missing field `online`"},
        ReadCase{kStatus, R"({"online":true})", "error: missing field `code`"},
        // Strict integers and booleans.
        ReadCase{kStatus, R"({"code":"c1","known":true,"online":false,"last_seen":-1})",
                 "error: invalid value: integer `-1`, expected u64"},
        ReadCase{kStatus, R"({"code":"c1","known":true,"online":false,"last_seen":1.5})",
                 "error: invalid type: floating point `1.5`, expected u64"},
        ReadCase{kStatus, R"({"code":"c1","known":true,"online":false,"last_seen":"5"})",
                 "error: invalid type: string \"5\", expected u64"},
        ReadCase{kStatus, R"({"code":"c1","known":true,"online":false,"last_seen":0})",
                 R"({"code":"c1","known":true,"online":false,"last_seen":0,"disks":[]})"},
        ReadCase{kStatus, R"({"code":"c1","known":1,"online":false})",
                 "error: invalid type: integer `1`, expected a boolean"},
        ReadCase{kStatus, R"({"code":"c1","known":"true","online":false})",
                 "error: invalid type: string \"true\", expected a boolean"},
        // Unknown members skipped in all four records, whatever their value.
        ReadCase{
            kStatus,
            R"({"x":{"a":[1]},"code":"c1","known":true,"online":true,"y":null,)"
            R"("disks":[{"name":"C:","total":2,"free":1,"z":[]}],)"
            R"("printer_check":{"at":7,"w":{},"ports":[{"port":"COM1","status":"none","v":null}]}})",
            R"({"code":"c1","known":true,"online":true,"disks":[{"name":"C:","total":2,"free":1}],)"
            R"("printer_check":{"at":7,"ports":[{"port":"COM1","status":"none"}]}})"},
        // A key given twice, also after a null.
        ReadCase{kStatus, R"({"code":"c1","code":"c2","known":true,"online":false})",
                 "error: duplicate field `code`"},
        ReadCase{kStatus,
                 R"({"code":"c1","known":true,"online":false,"status_at":null,"status_at":5})",
                 "error: duplicate field `status_at`"},
        // Codes and status words are carried as they are.
        ReadCase{kStatus, R"({"code":"not a code","known":false,"online":false})",
                 R"({"code":"not a code","known":false,"online":false,"disks":[]})"},
        // Array form: 3 to 8 elements.
        ReadCase{kStatus, R"(["c1",true,false])",
                 R"({"code":"c1","known":true,"online":false,"disks":[]})"},
        ReadCase{
            kStatus, R"(["c1",true,false,1,null,[["C:",2,1]]])",
            R"({"code":"c1","known":true,"online":false,"last_seen":1,"disks":[{"name":"C:","total":2,"free":1}]})"},
        ReadCase{kStatus, R"(["c1",true])",
                 "error: invalid length 2, expected struct DeviceStatus with 8 elements"},
        ReadCase{kStatus, R"(["c1",true,false,null,null,[],null,null,1])",
                 "error: invalid length 9, expected 8 elements in sequence"},
        ReadCase{kStatus, R"("c1")",
                 "error: invalid type: string \"c1\", expected struct DeviceStatus"},
        // A bad drive fails the status and the list around it.
        ReadCase{
            kStatusList,
            R"([{"code":"a","known":true,"online":true},)"
            R"({"code":"b","known":true,"online":true,"disks":[{"name":"C:","total":-2,"free":1}]}])",
            "error: invalid value: integer `-2`, expected u64"},
        ReadCase{kStatusList, R"({"code":"a"})", "error: invalid type: map, expected a sequence"},
        // PrinterCheck.
        ReadCase{kCheck, R"({"at":1})", "error: missing field `ports`"},
        ReadCase{kCheck, R"({"ports":[]})", "error: missing field `at`"},
        ReadCase{kCheck, R"({"at":1,"ports":null})",
                 "error: invalid type: null, expected a sequence"},
        ReadCase{kCheck, R"({"at":1,"ports":[],"error":null})", R"({"at":1,"ports":[]})"},
        ReadCase{kCheck, R"([1,[],"no ports"])", R"({"at":1,"ports":[],"error":"no ports"})"},
        ReadCase{kCheck, R"([1])",
                 "error: invalid length 1, expected struct PrinterCheck with 3 elements"},
        ReadCase{kCheck, R"(true)",
                 "error: invalid type: boolean `true`, expected struct PrinterCheck"},
        // PortCheck.
        ReadCase{kPort, R"({"port":"COM1","status":"ready","baud":4294967295})",
                 R"({"port":"COM1","status":"ready","baud":4294967295})"},
        ReadCase{kPort, R"({"port":"COM1","status":"ready","baud":4294967296})",
                 "error: invalid value: integer `4294967296`, expected u32"},
        ReadCase{kPort, R"({"port":"COM1","status":"ready","baud":-1})",
                 "error: invalid value: integer `-1`, expected u32"},
        ReadCase{kPort, R"({"port":"COM1","status":"ready","baud":null})",
                 R"({"port":"COM1","status":"ready"})"},
        ReadCase{kPort, R"({"port":"COM1","status":"on fire"})",
                 R"({"port":"COM1","status":"on fire"})"},
        ReadCase{kPort, R"({"status":"none"})", "error: missing field `port`"},
        ReadCase{kPort, R"(["COM1"])",
                 "error: invalid length 1, expected struct PortCheck with 3 elements"},
        ReadCase{
            kPortList, R"([["COM1","none"],["COM2","busy",9600]])",
            R"([{"port":"COM1","status":"none"},{"port":"COM2","status":"busy","baud":9600}])"},
        ReadCase{kPortList, "null", "error: invalid type: null, expected a sequence"},
        // DiskUsage.
        ReadCase{kDisk, R"({"name":"C:","total":18446744073709551615,"free":0})",
                 R"({"name":"C:","total":18446744073709551615,"free":0})"},
        ReadCase{kDisk, R"({"name":"C:","total":1e3,"free":0})",
                 "error: invalid type: floating point `1000.0`, expected u64"},
        ReadCase{kDisk, R"({"total":1})", "error: missing field `name`"},
        ReadCase{kDisk, R"(["C:",1])",
                 "error: invalid length 2, expected struct DiskUsage with 3 elements"},
        ReadCase{kDisk, R"(["C:",1,0,0])",
                 "error: invalid length 4, expected 3 elements in sequence"},
        ReadCase{kDiskList, R"("C:")", "error: invalid type: string \"C:\", expected a sequence"}));

INSTANTIATE_TEST_SUITE_P(
    HardwareFamily, RecordRead,
    ::testing::Values(
        ReadCase{kHardware, "{}", R"({"usb":[],"serial":[]})"},
        ReadCase{kHardware, "[]", R"({"usb":[],"serial":[]})"},
        ReadCase{kHardware, R"({"usb":null})", "error: invalid type: null, expected a sequence"},
        ReadCase{kHardware, R"({"programs":null})", R"({"usb":[],"serial":[]})"},
        ReadCase{kHardware, R"({"programs":[]})", R"({"usb":[],"serial":[],"programs":[]})"},
        ReadCase{kHardware, R"({"programs_at":18446744073709551615})",
                 R"({"usb":[],"serial":[],"programs_at":18446744073709551615})"},
        ReadCase{kHardware, R"({"programs_at":-1})",
                 "error: invalid value: integer `-1`, expected u64"},
        ReadCase{kHardware, R"({"programs_at":1.5})",
                 "error: invalid type: floating point `1.5`, expected u64"},
        ReadCase{kHardware, R"({"program_control":false,"log_sources":[],"extra":{"a":1}})",
                 R"({"usb":[],"serial":[]})"},
        ReadCase{kHardware, R"({"log_sources":[1]})",
                 "error: invalid type: integer `1`, expected a string"},
        ReadCase{kHardware, R"({"serial":[{"name":"COM1"}],"serial":[]})",
                 "error: duplicate field `serial`"},
        ReadCase{kHardware, R"({"usb":[{"port":"USB001"}]})", "error: missing field `name`"},
        ReadCase{kHardware, R"([[],[],null,null,false,[],1])",
                 "error: invalid length 7, expected 6 elements in sequence"},
        ReadCase{kHardware, "5", "error: invalid type: integer `5`, expected struct Hardware"},
        ReadCase{kUsb, R"({"name":"TM-T88"})", R"({"name":"TM-T88","port":""})"},
        ReadCase{kUsb, R"({"name":"TM-T88","usb_id":null,"x":[]})",
                 R"({"name":"TM-T88","port":""})"},
        ReadCase{kUsb, R"({"port":"USB001"})", "error: missing field `name`"},
        ReadCase{kUsb, R"([])",
                 "error: invalid length 0, expected struct UsbPrinter with 3 elements"},
        ReadCase{kUsb, R"(["a","b","c","d"])",
                 "error: invalid length 4, expected 3 elements in sequence"},
        ReadCase{kUsb, "null", "error: invalid type: null, expected struct UsbPrinter"},
        ReadCase{kSerial, R"({"name":"COM1"})",
                 R"({"name":"COM1","busy":false,"dsr":false,"cts":false,"cd":false})"},
        ReadCase{kSerial, R"(["COM4",true])",
                 R"({"name":"COM4","busy":true,"dsr":false,"cts":false,"cd":false})"},
        ReadCase{kSerial, R"([])",
                 "error: invalid length 0, expected struct SerialPort with 6 elements"},
        ReadCase{kSerial, R"({"name":"COM1","dsr":null})",
                 "error: invalid type: null, expected a boolean"},
        ReadCase{kSerial, R"("COM1")",
                 "error: invalid type: string \"COM1\", expected struct SerialPort"},
        ReadCase{kProgram, R"({"label":"pos","running":true})",
                 R"({"label":"pos","running":true})"},
        ReadCase{kProgram, R"({"label":"pos"})", "error: missing field `running`"},
        ReadCase{kProgram, R"({})", "error: missing field `label`"},
        ReadCase{kProgram, R"(["pos"])",
                 "error: invalid length 1, expected struct ProgramStatus with 3 elements"},
        ReadCase{kProgram, R"([1])", "error: invalid type: integer `1`, expected a string"},
        ReadCase{kProgram, R"({"label":"pos","running":false,"can_start":1})",
                 "error: invalid type: integer `1`, expected a boolean"},
        ReadCase{kProgram, R"([])",
                 "error: invalid length 0, expected struct ProgramStatus with 3 elements"}));

// Writes `v` through the codec, checks the text, and reads the text back to the same value.
template <class T>
void round_trip(const T& v, std::string_view want) {
  std::string out = "x:";
  json::write(out, v);
  EXPECT_EQ(out, "x:" + std::string(want));
  auto back = json::read<T>(want);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, v) << want;
}

const Hardware kFullHardware{
    .usb = {{"TM-T88V", "USB001", "04B8:0202"}, {"Label \"2\"", "", std::nullopt}},
    .serial = {{"COM1", true, false, true, false, false}, {"COM3", false, true, false, true, true}},
    .programs = std::vector<ProgramStatus>{{"pos", true, true}, {"kiosk", false, false}},
    .programs_at = 1766350000,
    .program_control = true,
    .log_sources = {"pos", "\xEC\x95\x88"},
};
constexpr const char* kFullHardwareText =
    R"({"usb":[{"name":"TM-T88V","port":"USB001","usb_id":"04B8:0202"},{"name":"Label \"2\"","port":""}],)"
    R"("serial":[{"name":"COM1","busy":true,"dsr":false,"cts":true,"cd":false},)"
    R"({"name":"COM3","busy":false,"dsr":true,"cts":false,"cd":true,"listed_only":true}],)"
    R"("programs":[{"label":"pos","running":true,"can_start":true},{"label":"kiosk","running":false}],)"
    R"("programs_at":1766350000,"program_control":true,"log_sources":["pos",")"
    "\xEC\x95\x88"
    R"("]})";

TEST(RecordWrite, DeviceStatusFamily) {
  round_trip(DiskUsage{"C:", 512110190592, 3}, R"({"name":"C:","total":512110190592,"free":3})");
  round_trip(PortCheck{"COM2", "offline", 19200},
             R"({"port":"COM2","status":"offline","baud":19200})");
  round_trip(PortCheck{"COM5", "busy", std::nullopt}, R"({"port":"COM5","status":"busy"})");
  round_trip(PrinterCheck{0, {}, "no serial ports"},
             R"({"at":0,"ports":[],"error":"no serial ports"})");
  round_trip(
      PrinterCheck{9, {{"COM1", "ready", 9600}, {"COM2", "none", {}}}, {}},
      R"({"at":9,"ports":[{"port":"COM1","status":"ready","baud":9600},{"port":"COM2","status":"none"}]})");
  round_trip(DeviceStatus{.code = "123 456 789", .known = true},
             R"({"code":"123 456 789","known":true,"online":false,"disks":[]})");
  round_trip(
      DeviceStatus{"K7",
                   true,
                   true,
                   0,
                   18446744073709551615u,
                   {{"C:", 10, 5}, {"D:", 4, 4}},
                   kFullHardware,
                   PrinterCheck{3, {{"COM1", "error", {}}}, {}}},
      std::string(R"({"code":"K7","known":true,"online":true,"last_seen":0,)"
                  R"("status_at":18446744073709551615,"disks":[{"name":"C:","total":10,"free":5},)"
                  R"({"name":"D:","total":4,"free":4}],"hardware":)") +
          kFullHardwareText +
          R"(,"printer_check":{"at":3,"ports":[{"port":"COM1","status":"error"}]}})");
}

TEST(RecordWrite, HardwareFamily) {
  round_trip(Hardware{}, R"({"usb":[],"serial":[]})");
  round_trip(Hardware{.programs = std::vector<ProgramStatus>{}},
             R"({"usb":[],"serial":[],"programs":[]})");
  round_trip(kFullHardware, kFullHardwareText);
  round_trip(UsbPrinter{"P", "USB002", "0A5F:00D3"},
             R"({"name":"P","port":"USB002","usb_id":"0A5F:00D3"})");
  round_trip(SerialPort{.name = "COM9", .cd = true},
             R"({"name":"COM9","busy":false,"dsr":false,"cts":false,"cd":true})");
  round_trip(ProgramStatus{"a\\b", false, true},
             R"({"label":"a\\b","running":false,"can_start":true})");
  round_trip(
      SysInfo{"windows", "x86_64", "till-01", "", 8, "0.2.4"},
      R"({"os":"windows","arch":"x86_64","hostname":"till-01","user":"","cpus":8,"version":"0.2.4"})");
  round_trip(NetInfo{"00:1a:2b:3c:4d:5e", "192.168.0.12", 24},
             R"({"mac":"00:1a:2b:3c:4d:5e","ip":"192.168.0.12","prefix":24})");
}

TEST(RecordWrite, HostPageRecords) {
  round_trip(ConnectionStatus{}, R"({"state":"connecting","detail":""})");
  round_trip(ConnectionStatus{ConnectionState::Error, "TLS handshake failed"},
             R"({"state":"error","detail":"TLS handshake failed"})");
  round_trip(
      LogUploadStatus{.state = LogUploadState::Waiting},
      R"({"enabled":false,"url":"","forced_off":false,"state":"waiting","detail":"","last_sent_at":null,"sent":0,"dropped":0})");
  round_trip(
      LogUploadStatus{true, "https://logs.example/in", true, LogUploadState::Ok, "", 1766350000123,
                      18446744073709551615u, 2},
      R"({"enabled":true,"url":"https://logs.example/in","forced_off":true,"state":"ok","detail":"",)"
      R"("last_sent_at":1766350000123,"sent":18446744073709551615,"dropped":2})");
  round_trip(PrivacyAccess{true, false}, R"({"screen_recording":true,"accessibility":false})");
  round_trip(MobileShare{"idle", std::nullopt, std::nullopt, std::nullopt},
             R"({"state":"idle","code":null,"viewer":null,"error":null})");
  round_trip(MobileStatus{}, R"({"sharing":false,"input":false})");
  round_trip(
      MobileStatus{true, true, MobileShare{"sharing", "42", "kim", std::nullopt}},
      R"({"sharing":true,"input":true,"share":{"state":"sharing","code":"42","viewer":"kim","error":null}})");
  round_trip(std::vector<LogFile>{}, "[]");
  round_trip(std::vector<LogFile>{{"pos", "C:\\pos\\*.log"}},
             R"([{"label":"pos","pattern":"C:\\pos\\*.log"}])");
  round_trip(std::vector<Approval>{Approval::Password, Approval::Click, Approval::Both},
             R"(["password","click","both"])");
  round_trip(
      std::vector<Verification>{Verification::Otp, Verification::Permanent, Verification::Both},
      R"(["otp","permanent","both"])");
  round_trip(std::vector<LogUploadState>{LogUploadState::Off, LogUploadState::Error},
             R"(["off","error"])");
  round_trip(std::vector<ConnectionState>{ConnectionState::Connected}, R"(["connected"])");
}

TEST(RecordRead, SettingsEnumerationsTakeOnlyTheirWords) {
  EXPECT_EQ(
      json::read<Approval>(R"("Click")").error().what(),
      "unknown variant `Click`, expected one of `password`, `click`, `both` at line 1 column 7");
  EXPECT_EQ(json::read<Verification>("1").error().what(),
            "invalid type: integer `1`, expected string or map at line 1 column 1");
  EXPECT_EQ(json::read<LogFile>(R"({"label":"pos"})").error().what(),
            "missing field `pattern` at line 1 column 15");
}

TEST(RecordWrite, PrivacyAccessAsAValueTreeSortsItsKeys) {
  auto tree = json::read<nlohmann::json>(json::to_string(PrivacyAccess{true, true}));
  ASSERT_TRUE(tree);
  EXPECT_EQ(json::to_string(*tree), R"({"accessibility":true,"screen_recording":true})");
}

TEST(RecordRead, IntegerBeyond64BitsIsRefused) {
  std::string got = kDisk(R"({"name":"C:","total":18446744073709551616,"free":0})");
  EXPECT_TRUE(got.starts_with("error: invalid type: floating point `")) << got;
  EXPECT_TRUE(got.ends_with("`, expected u64")) << got;
}

TEST(RecordRead, OneBadDriveDiscardsTheServersMessage) {
  auto ok = ServerToAgent::deserialize(
      R"({"type":"device_statuses","devices":[{"code":"a","known":true,"online":false}]})");
  ASSERT_TRUE(ok) << ok.error().what();
  auto& devices = std::get<ServerToAgent::DeviceStatuses>(ok->value).devices;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (DeviceStatus{.code = "a", .known = true}));
  EXPECT_FALSE(ServerToAgent::deserialize(
      R"({"type":"device_statuses","devices":[{"code":"a","known":true,"online":false},)"
      R"({"code":"b","known":true,"online":false,"disks":[{"name":"C:","total":1}]}]})"));
}

}  // namespace
}  // namespace velmora::protocol
