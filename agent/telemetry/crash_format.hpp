// The crash records: a crash report, the run it names, and the run marker, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "protocol/json.hpp"

namespace velmora::telemetry::crash {

// A run that ended without closing.
struct RunInfo {
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;  // seconds since the epoch
  std::uint64_t alive_at = 0;    // its last heartbeat, seconds since the epoch
  bool operator==(const RunInfo&) const = default;
};

// One report of a failure: "panic", "js" or "unclean_exit".
struct Report {
  std::string kind;
  std::string component;
  std::string version;
  std::string os;
  std::string os_version;
  std::string arch;
  std::string thread;
  std::string message;
  std::string location;
  std::vector<std::string> frames;  // innermost call first
  std::vector<std::string> recent;  // oldest first
  std::uint64_t at = 0;             // seconds since the epoch
  std::string fingerprint;          // 16 lower-case hex digits
  std::optional<RunInfo> run;       // "unclean_exit" only
  bool operator==(const Report&) const = default;
};

// The content of the run marker file.
struct Marker {
  std::string version;
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;
  std::uint64_t alive_at = 0;
  bool operator==(const Marker&) const = default;
};

// The file form: compact, members in declaration order, `run` left out when absent.
std::string write_report_json(const Report& report);
// The value form (members in ascending byte order), for the upload body.
nlohmann::json write_report_value(const Report& report);
// A stored report; fails on anything that is not one.
Result<Report> parse_report(std::string_view bytes);

// The marker form: compact, members in declaration order.
std::string write_marker_json(const Marker& marker);
Result<Marker> parse_marker(std::string_view bytes);

}  // namespace velmora::telemetry::crash

namespace velmora::protocol::json {

template <>
struct RecordSchema<telemetry::crash::RunInfo> {
  using R = telemetry::crash::RunInfo;
  static constexpr std::string_view name = "RunInfo";
  static constexpr auto fields = std::tuple{
      field<&R::pid>("pid"),
      field<&R::started_at>("started_at"),
      field<&R::alive_at>("alive_at"),
  };
};

template <>
struct RecordSchema<telemetry::crash::Report> {
  using R = telemetry::crash::Report;
  static constexpr std::string_view name = "Report";
  // The array form may leave out `run` at its end.
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&R::kind>("kind"),
      field<&R::component>("component"),
      field<&R::version>("version"),
      field<&R::os>("os"),
      field<&R::os_version>("os_version", Presence::Default),
      field<&R::arch>("arch"),
      field<&R::thread>("thread", Presence::Default),
      field<&R::message>("message", Presence::Default),
      field<&R::location>("location", Presence::Default),
      field<&R::frames>("frames", Presence::Default),
      field<&R::recent>("recent", Presence::Default),
      field<&R::at>("at"),
      field<&R::fingerprint>("fingerprint"),
      field<&R::run>("run", Presence::Optional, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<telemetry::crash::Marker> {
  using R = telemetry::crash::Marker;
  static constexpr std::string_view name = "Marker";
  static constexpr auto fields = std::tuple{
      field<&R::version>("version"),
      field<&R::pid>("pid"),
      field<&R::started_at>("started_at"),
      field<&R::alive_at>("alive_at"),
  };
};

}  // namespace velmora::protocol::json
