// Device status and hardware inventory records: what the server reports about saved devices and
// what the agent reports about its own machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/json.hpp"

namespace velmora::protocol {

// --- Hardware inventory.

// A printer attached through a USB printing device.
struct UsbPrinter {
  std::string name{};
  std::string port{};                   // "USB001"; empty when the device names none
  std::optional<std::string> usb_id{};  // "VVVV:PPPP"
  bool operator==(const UsbPrinter&) const = default;
};

// One serial port as the probe found it.
struct SerialPort {
  std::string name{};
  bool busy = false;
  bool dsr = false;
  bool cts = false;
  bool cd = false;
  bool listed_only = false;
  bool operator==(const SerialPort&) const = default;
};

// The state of one watched program.
struct ProgramStatus {
  std::string label{};
  bool running = false;
  bool can_start = false;
  bool operator==(const ProgramStatus&) const = default;
};

struct Hardware {
  std::vector<UsbPrinter> usb{};
  std::vector<SerialPort> serial{};
  std::optional<std::vector<ProgramStatus>> programs{};  // none: the process list was unreadable
  std::optional<std::uint64_t> programs_at{};
  bool program_control = false;
  std::vector<std::string> log_sources{};
  bool operator==(const Hardware&) const = default;
};

// The machine's identity, sent once per connection.
struct SysInfo {
  std::string os{};
  std::string arch{};
  std::string hostname{};
  std::string user{};
  std::uint32_t cpus = 1;
  std::string version{};
  bool operator==(const SysInfo&) const = default;
};

// The preferred network adapter.
struct NetInfo {
  std::string mac{};
  std::string ip{};
  std::uint8_t prefix = 0;
  bool operator==(const NetInfo&) const = default;
};

// --- Device status.

// The outcome for one serial port of a printer check.
struct PortCheck {
  std::string port{};
  std::string status{};  // "ready", "offline", "none", "busy", "error"; any text is carried
  std::optional<std::uint32_t> baud{};
  bool operator==(const PortCheck&) const = default;
};

struct PrinterCheck {
  std::uint64_t at = 0;
  std::vector<PortCheck> ports{};
  std::optional<std::string> error{};
  bool operator==(const PrinterCheck&) const = default;
};

// One fixed drive.
struct DiskUsage {
  std::string name{};
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  bool operator==(const DiskUsage&) const = default;
};

// The server's report on one saved device.
struct DeviceStatus {
  std::string code{};
  bool known = false;
  bool online = false;
  std::optional<std::uint64_t> last_seen{};
  std::optional<std::uint64_t> status_at{};
  std::vector<DiskUsage> disks{};
  std::optional<Hardware> hardware{};
  std::optional<PrinterCheck> printer_check{};
  bool operator==(const DeviceStatus&) const = default;
};

}  // namespace velmora::protocol

namespace velmora::protocol::json {

template <>
struct RecordSchema<UsbPrinter> {
  static constexpr std::string_view name = "UsbPrinter";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&UsbPrinter::name>("name"),
      field<&UsbPrinter::port>("port", Presence::Default),
      field<&UsbPrinter::usb_id>("usb_id", Presence::Optional, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<SerialPort> {
  static constexpr std::string_view name = "SerialPort";
  static constexpr auto fields = std::tuple{
      field<&SerialPort::name>("name"),
      field<&SerialPort::busy>("busy", Presence::Default),
      field<&SerialPort::dsr>("dsr", Presence::Default),
      field<&SerialPort::cts>("cts", Presence::Default),
      field<&SerialPort::cd>("cd", Presence::Default),
      field<&SerialPort::listed_only>("listed_only", Presence::Default, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<ProgramStatus> {
  static constexpr std::string_view name = "ProgramStatus";
  static constexpr auto fields = std::tuple{
      field<&ProgramStatus::label>("label"),
      field<&ProgramStatus::running>("running"),
      field<&ProgramStatus::can_start>("can_start", Presence::Default, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<Hardware> {
  static constexpr std::string_view name = "Hardware";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&Hardware::usb>("usb", Presence::Default),
      field<&Hardware::serial>("serial", Presence::Default),
      field<&Hardware::programs>("programs", Presence::Optional, Emit::UnlessEmpty),
      field<&Hardware::programs_at>("programs_at", Presence::Optional, Emit::UnlessEmpty),
      field<&Hardware::program_control>("program_control", Presence::Default, Emit::UnlessEmpty),
      field<&Hardware::log_sources>("log_sources", Presence::Default, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<SysInfo> {
  static constexpr std::string_view name = "SysInfo";
  static constexpr auto fields = std::tuple{
      field<&SysInfo::os>("os"),
      field<&SysInfo::arch>("arch"),
      field<&SysInfo::hostname>("hostname"),
      field<&SysInfo::user>("user"),
      field<&SysInfo::cpus>("cpus"),
      field<&SysInfo::version>("version"),
  };
};

template <>
struct RecordSchema<NetInfo> {
  static constexpr std::string_view name = "NetInfo";
  static constexpr auto fields = std::tuple{
      field<&NetInfo::mac>("mac"),
      field<&NetInfo::ip>("ip"),
      field<&NetInfo::prefix>("prefix"),
  };
};

template <>
struct RecordSchema<PortCheck> {
  static constexpr std::string_view name = "PortCheck";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&PortCheck::port>("port"),
      field<&PortCheck::status>("status"),
      field<&PortCheck::baud>("baud", Presence::Optional, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<PrinterCheck> {
  static constexpr std::string_view name = "PrinterCheck";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&PrinterCheck::at>("at"),
      field<&PrinterCheck::ports>("ports"),
      field<&PrinterCheck::error>("error", Presence::Optional, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<DiskUsage> {
  static constexpr std::string_view name = "DiskUsage";
  static constexpr auto fields = std::tuple{
      field<&DiskUsage::name>("name"),
      field<&DiskUsage::total>("total"),
      field<&DiskUsage::free>("free"),
  };
};

template <>
struct RecordSchema<DeviceStatus> {
  static constexpr std::string_view name = "DeviceStatus";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&DeviceStatus::code>("code"),
      field<&DeviceStatus::known>("known"),
      field<&DeviceStatus::online>("online"),
      field<&DeviceStatus::last_seen>("last_seen", Presence::Optional, Emit::UnlessEmpty),
      field<&DeviceStatus::status_at>("status_at", Presence::Optional, Emit::UnlessEmpty),
      field<&DeviceStatus::disks>("disks", Presence::Default),
      field<&DeviceStatus::hardware>("hardware", Presence::Optional, Emit::UnlessEmpty),
      field<&DeviceStatus::printer_check>("printer_check", Presence::Optional, Emit::UnlessEmpty),
  };
};

}  // namespace velmora::protocol::json
