// Receipt printers on serial ports and the printer inventory. Every serial access runs under one
// process-wide lock, so a check, a test print and an inventory never share a port. All blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace velmora::device {

// Where ports and USB devices are looked up: the sysfs root and the device folder.
struct DevicePaths {
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
};

// "ttyS", "ttyUSB" or "ttyACM" and a number of one to three digits without a leading zero.
bool valid_port_name(std::string_view name);

// Port names ordered by kind, then by number (ttyS2 before ttyS10).
bool port_order(std::string_view a, std::string_view b);

// The last byte with bits 1 and 4 set and bits 0 and 7 clear: none, offline (bit 3) or ready.
enum class PrinterState { NoAnswer, Ready, Offline };
PrinterState status_from_answer(std::span<const std::uint8_t> answer);

// Control characters removed, cut after 42 characters, trailing white space removed; ten lines.
std::vector<std::string> prepare_lines(const std::vector<std::string>& lines);

// The ESC/POS test page; text in WHATWG EUC-KR with "&#N;" for what it cannot carry.
std::vector<std::uint8_t> escpos_test_page(const std::vector<std::string>& prepared,
                                           std::string_view port, std::uint32_t baud);

// Serial ports with a device behind them, never the active system console.
std::vector<std::string> enumerate_ports(const DevicePaths& paths = {});

// "printed", "offline", "no_response", "busy", "error" or "bad_request".
std::string test_print(const std::string& port, std::uint32_t baud,
                       const std::vector<std::string>& lines, const DevicePaths& paths = {});

// Which ports answer like a receipt printer, at which speed.
std::vector<protocol::PortCheck> check_printers(const DevicePaths& paths = {});

// USB printers (interface class 07) and the serial ports with their modem lines.
protocol::Hardware list_usb_printers(const DevicePaths& paths = {});

}  // namespace velmora::device
