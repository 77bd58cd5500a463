#include "protocol/records.hpp"

#include "protocol/session.hpp"

namespace velmora::protocol {

Result<std::vector<DeviceStatus>> read_device_status_list(json::Value v) {
  return read_record<std::vector<DeviceStatus>>(v);
}
Result<DeviceStatus> read_device_status(json::Value v) {
  return read_record<DeviceStatus>(v);
}
void write_device_status(std::string& out, const DeviceStatus& status) {
  json::write(out, status);
}
Result<PrinterCheck> read_printer_check(json::Value v) {
  return read_record<PrinterCheck>(v);
}
void write_printer_check(std::string& out, const PrinterCheck& check) {
  json::write(out, check);
}
Result<std::vector<PortCheck>> read_port_check_list(json::Value v) {
  return read_record<std::vector<PortCheck>>(v);
}
Result<PortCheck> read_port_check(json::Value v) {
  return read_record<PortCheck>(v);
}
void write_port_check(std::string& out, const PortCheck& port) {
  json::write(out, port);
}
Result<std::vector<DiskUsage>> read_disk_usage_list(json::Value v) {
  return read_record<std::vector<DiskUsage>>(v);
}
Result<DiskUsage> read_disk_usage(json::Value v) {
  return read_record<DiskUsage>(v);
}
void write_disk_usage(std::string& out, const DiskUsage& disk) {
  json::write(out, disk);
}

Result<Hardware> read_hardware(json::Value v) {
  return read_record<Hardware>(v);
}
Result<UsbPrinter> read_usb_printer(json::Value v) {
  return read_record<UsbPrinter>(v);
}
Result<SerialPort> read_serial_port(json::Value v) {
  return read_record<SerialPort>(v);
}
Result<ProgramStatus> read_program_status(json::Value v) {
  return read_record<ProgramStatus>(v);
}
void write_hardware(std::string& out, const Hardware& hardware) {
  json::write(out, hardware);
}
void write_usb_printer(std::string& out, const UsbPrinter& printer) {
  json::write(out, printer);
}
void write_serial_port(std::string& out, const SerialPort& port) {
  json::write(out, port);
}
void write_program_status(std::string& out, const ProgramStatus& program) {
  json::write(out, program);
}
void write_sysinfo(std::string& out, const SysInfo& info) {
  json::write(out, info);
}
void write_netinfo(std::string& out, const NetInfo& net) {
  json::write(out, net);
}

}  // namespace velmora::protocol
