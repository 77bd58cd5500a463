// The status body of the host pages and the records inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state/settings.hpp"
#include "base/version.hpp"
#include "protocol/json.hpp"
#include "protocol/records.hpp"
#include "protocol/ui.hpp"
#include "protocol/wire.hpp"

namespace velmora::state {

using protocol::TransferDirection;
using protocol::TransferStatus;

// The financial-window guard in force for one session.
enum class GuardLevel { Cover, Warn };
enum class FinCategory { Bank, Securities, Card, Finance };
struct SessionGuard {
  GuardLevel level = GuardLevel::Warn;
  FinCategory category = FinCategory::Bank;
  bool operator==(const SessionGuard&) const = default;
};

// One row of a session's file-transfer history.
struct TransferInfo {
  std::string name;
  std::uint32_t job = 0;
  TransferDirection direction = TransferDirection::Upload;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  TransferStatus status = TransferStatus::Running;
  std::uint64_t started_secs = 0;
  std::uint64_t speed_bps = 0;
  bool operator==(const TransferInfo&) const = default;
};

// Where a viewer's session stands: it connects, waits for the owner, or is admitted.
enum class SessionStatus { Connecting, Pending, Connected };

// What a session keeps current in its registry entry.
struct SessionReport {
  SessionStatus status = SessionStatus::Connecting;
  std::optional<std::string> pending_reason;  // why it waits for the owner
  std::optional<std::string> admitted_via;    // "grant", "password" or "host"
  Permissions permissions;
  bool recording = false;
  std::optional<SessionGuard> guard;
  bool operator==(const SessionReport&) const = default;
};

// The host pages' view of one session: its report and what the registry knows of it.
struct SessionView : SessionReport {
  std::string id;
  std::string source;
  std::uint64_t since_secs = 0;
  std::optional<std::string> user;
  std::optional<std::string> viewer_name;
  std::vector<TransferInfo> transfers;
  bool operator==(const SessionView&) const = default;
};

// The connection code without its key.
struct PinnedCode {
  std::string code;
  std::string display;
  bool pinned = false;
  std::optional<std::uint64_t> expires_at;
  bool operator==(const PinnedCode&) const = default;
};

struct SavedDeviceView {
  std::string name;
  std::string code;
  std::optional<protocol::DeviceStatus> status;
};

struct OrgDeviceView {
  std::optional<std::string> name;
};

struct UiStatus {
  std::string device_id;
  std::string platform{protocol::kPlatform};
  std::string version{kVersion};
  std::string server_url;
  bool server_is_default = false;
  bool server_from_command_line = false;
  bool token_set = false;
  protocol::ConnectionStatus connection;
  std::optional<PinnedCode> code;
  std::vector<SavedDeviceView> saved_devices;
  std::vector<protocol::DiskUsage> disks;
  protocol::LogUploadStatus log_upload;
  std::optional<std::string> otp;
  std::uint32_t otp_length = 0;
  bool otp_digits_only = false;
  bool has_permanent = false;
  Settings settings;
  std::vector<SessionView> sessions;
  std::uint64_t pending = 0;
  bool dry_run = false;
  bool test_pattern = false;
  bool autostart = false;
  bool autostart_supported = true;
  std::optional<protocol::PrivacyAccess> permissions;
  std::optional<std::string> file_root;
  std::uint64_t audit_pending = 0;
  std::optional<OrgDeviceView> org_device;
  bool notice_collapsed = false;
  std::optional<protocol::MobileStatus> mobile;
};

}  // namespace velmora::state

namespace velmora::protocol::json {

template <>
struct EnumSchema<state::SessionStatus> {
  static constexpr std::array<std::string_view, 3> names{"connecting", "pending", "connected"};
};
template <>
struct EnumSchema<state::GuardLevel> {
  static constexpr std::array<std::string_view, 2> names{"cover", "warn"};
};
template <>
struct EnumSchema<state::FinCategory> {
  static constexpr std::array<std::string_view, 4> names{"bank", "securities", "card", "finance"};
};
template <>
struct RecordSchema<state::SessionGuard> {
  using R = state::SessionGuard;
  static constexpr std::string_view name = "SessionGuard";
  static constexpr auto fields =
      std::tuple{field<&R::level>("level"), field<&R::category>("category")};
};

template <>
struct RecordSchema<state::TransferInfo> {
  using R = state::TransferInfo;
  static constexpr std::string_view name = "TransferInfo";
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"),
      field<&R::job>("job"),
      field<&R::direction>("direction"),
      field<&R::bytes>("bytes"),
      field<&R::total>("total"),
      field<&R::status>("status"),
      field<&R::started_secs>("started_secs"),
      field<&R::speed_bps>("speed_bps"),
  };
};

template <>
struct RecordSchema<state::SessionView> {
  using R = state::SessionView;
  static constexpr std::string_view name = "SessionView";
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::source>("source"),
      field<&R::status>("status"),
      field<&R::pending_reason>("pending_reason", Presence::Optional),
      field<&R::admitted_via>("admitted_via", Presence::Optional),
      field<&R::permissions>("permissions"),
      field<&R::since_secs>("since_secs"),
      field<&R::user>("user", Presence::Optional),
      field<&R::viewer_name>("viewer_name", Presence::Optional),
      field<&R::recording>("recording"),
      field<&R::guard>("guard", Presence::Optional),
      field<&R::transfers>("transfers"),
  };
};

template <>
struct RecordSchema<state::PinnedCode> {
  using R = state::PinnedCode;
  static constexpr std::string_view name = "PinnedCode";
  static constexpr auto fields = std::tuple{
      field<&R::code>("code"),
      field<&R::display>("display"),
      field<&R::pinned>("pinned"),
      field<&R::expires_at>("expires_at", Presence::Optional),
  };
};

template <>
struct RecordSchema<state::SavedDeviceView> {
  using R = state::SavedDeviceView;
  static constexpr std::string_view name = "SavedDeviceView";
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"),
      field<&R::code>("code"),
      field<&R::status>("status", Presence::Optional),
  };
};

template <>
struct RecordSchema<state::OrgDeviceView> {
  using R = state::OrgDeviceView;
  static constexpr std::string_view name = "OrgDeviceView";
  static constexpr auto fields = std::tuple{field<&R::name>("name", Presence::Optional)};
};

template <>
struct RecordSchema<state::UiStatus> {
  using R = state::UiStatus;
  static constexpr std::string_view name = "UiStatus";
  static constexpr auto fields = std::tuple{
      field<&R::device_id>("device_id"),
      field<&R::platform>("platform"),
      field<&R::version>("version"),
      field<&R::server_url>("server_url"),
      field<&R::server_is_default>("server_is_default"),
      field<&R::server_from_command_line>("server_from_command_line"),
      field<&R::token_set>("token_set"),
      field<&R::connection>("connection"),
      field<&R::code>("code", Presence::Optional),
      field<&R::saved_devices>("saved_devices"),
      field<&R::disks>("disks"),
      field<&R::log_upload>("log_upload"),
      field<&R::otp>("otp", Presence::Optional),
      field<&R::otp_length>("otp_length"),
      field<&R::otp_digits_only>("otp_digits_only"),
      field<&R::has_permanent>("has_permanent"),
      field<&R::settings>("settings"),
      field<&R::sessions>("sessions"),
      field<&R::pending>("pending"),
      field<&R::dry_run>("dry_run"),
      field<&R::test_pattern>("test_pattern"),
      field<&R::autostart>("autostart"),
      field<&R::autostart_supported>("autostart_supported"),
      field<&R::permissions>("permissions", Presence::Optional),
      field<&R::file_root>("file_root", Presence::Optional),
      field<&R::audit_pending>("audit_pending"),
      field<&R::org_device>("org_device", Presence::Optional),
      field<&R::notice_collapsed>("notice_collapsed"),
      field<&R::mobile>("mobile", Presence::Optional),
  };
};

}  // namespace velmora::protocol::json
