/*
 * Turns crash reports and markers into JSON text and back through the protocol's JSON helpers;
 * both parse functions return a Result, so the caller has to handle failure.
 */
#include "agent/telemetry/crash_format.hpp"

namespace velmora::telemetry::crash {

std::string write_report_json(const Report& report) {
  return protocol::json::to_string(report);
}

nlohmann::json write_report_value(const Report& report) {
  // nlohmann's objects keep their keys in ascending byte order.
  auto value = nlohmann::json::parse(write_report_json(report), nullptr, false);
  // Parsing is told not to throw: text it rejects becomes an empty object.
  return value.is_discarded() ? nlohmann::json::object() : value;
}

Result<Report> parse_report(std::string_view bytes) {
  return protocol::json::read<Report>(bytes);
}

std::string write_marker_json(const Marker& marker) {
  return protocol::json::to_string(marker);
}

Result<Marker> parse_marker(std::string_view bytes) {
  return protocol::json::read<Marker>(bytes);
}

}  // namespace velmora::telemetry::crash
