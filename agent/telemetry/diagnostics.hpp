// The diagnostics bundle: one JSON document describing this installation, with the last days of
// the agent's own log files, personal and secret values scrubbed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state/agent_state.hpp"
#include "base/clock.hpp"
#include "protocol/json.hpp"
#include "protocol/ui.hpp"

namespace velmora::telemetry {

struct DiagLogFile {
  std::string file;  // the name, without its folder
  std::string text;  // scrubbed, read from the file's end
  bool truncated = false;
  bool operator==(const DiagLogFile&) const = default;
};

struct DiagEnv {
  std::string app_version;
  std::string component;
  std::string channel = "default";
  std::string os;
  std::string os_version;
  std::string arch;
  std::string utc_offset;  // "+09:00"
  std::string device_id;
  std::string computer_name;
  bool org_device = false;
  std::optional<std::string> org_name;
  bool server_default = false;
  std::optional<std::string> server_url;  // without its query and fragment; none for the default
  bool server_from_command_line = false;
  protocol::ConnectionState connection_state = protocol::ConnectionState::Connecting;
  std::string connection_detail;
  bool log_upload_enabled = false;
  protocol::LogUploadState log_upload_state = protocol::LogUploadState::Off;
  std::optional<std::uint64_t> log_upload_last_sent_at;
  std::uint64_t log_upload_dropped = 0;
  std::optional<protocol::PrivacyAccess> permissions;
  bool autostart = false;
  std::uint64_t sessions = 0;
  bool operator==(const DiagEnv&) const = default;
};

struct DiagReport {
  std::uint32_t format = 1;
  std::string kind = "manual";
  std::uint64_t created_at = 0;  // seconds since the epoch
  DiagEnv env;
  std::vector<DiagLogFile> logs;
  std::string memo;
  bool operator==(const DiagReport&) const = default;
};

// The server's answer to an uploaded bundle.
struct DiagSendResult {
  std::string no;
  std::uint64_t expires_at = 0;
};

// The text form of a record is protocol::json::to_string (members in declared order); its value
// form is a JSON tree whose members stand in byte order of their names.
template <class T>
nlohmann::json diag_value(const T& record) {
  return nlohmann::json::parse(protocol::json::to_string(record));
}

// What a bundle is built from besides the agent state.
struct DiagSources {
  std::filesystem::path log_folder;    // empty: the log folder of the logging set-up
  std::shared_ptr<const Clock> clock;  // the moment of building; null: the real clock
};

// Builds a bundle. Blocking: it reads files and takes the status snapshot.
DiagReport build_diagnostics(const state::AgentState& state, const DiagSources& sources = {});

// The agent's log files ("<name>.log.<yyyy>-<mm>-<dd>", regular files only) of `today` and the two
// days before, newest first and by name within a day, read from their ends within 1 MiB each and
// 3 MiB in all, scrubbed. Log files are named by their UTC date, so `today` is the UTC date.
std::vector<DiagLogFile> diag_log_files(const std::filesystem::path& folder,
                                        std::chrono::year_month_day today,
                                        std::optional<std::string_view> home);

// A log file's text without the events of the local-only target, every line scrubbed.
std::string redact_log_file(std::string_view text, std::optional<std::string_view> home);

// The owner's memo: control characters other than the line feed removed, the first 1000
// characters kept, trimmed, each line scrubbed.
std::string redact_memo(std::string_view memo);

// HOME when it is set and valid text, else USERPROFILE likewise; none when shorter than 4 bytes.
std::optional<std::string> home_dir();

}  // namespace velmora::telemetry

namespace velmora::protocol::json {

template <>
struct RecordSchema<telemetry::DiagLogFile> {
  using R = telemetry::DiagLogFile;
  static constexpr std::string_view name = "DiagLogFile";
  static constexpr auto fields = std::tuple{field<&R::file>("file"), field<&R::text>("text"),
                                            field<&R::truncated>("truncated")};
};

template <>
struct RecordSchema<telemetry::DiagEnv> {
  using R = telemetry::DiagEnv;
  static constexpr std::string_view name = "DiagEnv";
  static constexpr auto fields = std::tuple{
      field<&R::app_version>("app_version"),
      field<&R::component>("component"),
      field<&R::channel>("channel"),
      field<&R::os>("os"),
      field<&R::os_version>("os_version"),
      field<&R::arch>("arch"),
      field<&R::utc_offset>("utc_offset"),
      field<&R::device_id>("device_id"),
      field<&R::computer_name>("computer_name"),
      field<&R::org_device>("org_device"),
      field<&R::org_name>("org_name", Presence::Optional),
      field<&R::server_default>("server_default"),
      field<&R::server_url>("server_url", Presence::Optional),
      field<&R::server_from_command_line>("server_from_command_line"),
      field<&R::connection_state>("connection_state"),
      field<&R::connection_detail>("connection_detail"),
      field<&R::log_upload_enabled>("log_upload_enabled"),
      field<&R::log_upload_state>("log_upload_state"),
      field<&R::log_upload_last_sent_at>("log_upload_last_sent_at", Presence::Optional),
      field<&R::log_upload_dropped>("log_upload_dropped"),
      field<&R::permissions>("permissions", Presence::Optional),
      field<&R::autostart>("autostart"),
      field<&R::sessions>("sessions"),
  };
};

template <>
struct RecordSchema<telemetry::DiagReport> {
  using R = telemetry::DiagReport;
  static constexpr std::string_view name = "DiagReport";
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"), field<&R::kind>("kind"), field<&R::created_at>("created_at"),
      field<&R::env>("env"),       field<&R::logs>("logs"), field<&R::memo>("memo"),
  };
};

template <>
struct RecordSchema<telemetry::DiagSendResult> {
  using R = telemetry::DiagSendResult;
  static constexpr std::string_view name = "DiagSendResult";
  static constexpr auto fields =
      std::tuple{field<&R::no>("no"), field<&R::expires_at>("expires_at")};
};

}  // namespace velmora::protocol::json
