// Records nested in the local API's status body, settings and diagnostics report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json.hpp"

namespace velmora::protocol {

enum class ConnectionState { Connecting, Connected, Error };

// The signalling connection as the host sees it.
struct ConnectionStatus {
  ConnectionState state = ConnectionState::Connecting;
  std::string detail{};  // may be empty
  bool operator==(const ConnectionStatus&) const = default;
};

enum class LogUploadState { Off, Waiting, Ok, Error };

struct LogUploadStatus {
  bool enabled = false;
  std::string url{};
  bool forced_off = false;
  LogUploadState state = LogUploadState::Off;
  std::string detail{};
  std::optional<std::uint64_t> last_sent_at{};  // milliseconds since the epoch; null until then
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  bool operator==(const LogUploadStatus&) const = default;
};

// The operating system's privacy permissions that screen sharing needs.
struct PrivacyAccess {
  bool screen_recording = false;
  bool accessibility = false;
  bool operator==(const PrivacyAccess&) const = default;
};

// A screen share run by the mobile bridge.
struct MobileShare {
  std::string state{};
  std::optional<std::string> code{};
  std::optional<std::string> viewer{};
  std::optional<std::string> error{};
  bool operator==(const MobileShare&) const = default;
};

// The "mobile" record of the status body.
struct MobileStatus {
  bool sharing = false;
  bool input = false;
  std::optional<MobileShare> share{};  // left out when there is no share
  bool operator==(const MobileStatus&) const = default;
};

// An extra log file the server may ask for.
struct LogFile {
  std::string label{};
  std::string pattern{};
  bool operator==(const LogFile&) const = default;
};

// How a viewer is admitted.
enum class Approval { Password, Click, Both };

// Which secrets a password proof may use.
enum class Verification { Otp, Permanent, Both };

// A row of a session's file-transfer list: which way the file goes and how far it is.
enum class TransferDirection { Upload, Download };
enum class TransferStatus { Running, Done, Failed, Cancelled, Disconnected };

}  // namespace velmora::protocol

namespace velmora::protocol::json {

template <>
struct EnumSchema<ConnectionState> {
  static constexpr std::array<std::string_view, 3> names{"connecting", "connected", "error"};
};
template <>
struct EnumSchema<LogUploadState> {
  static constexpr std::array<std::string_view, 4> names{"off", "waiting", "ok", "error"};
};
template <>
struct EnumSchema<Approval> {
  static constexpr std::array<std::string_view, 3> names{"password", "click", "both"};
};
template <>
struct EnumSchema<Verification> {
  static constexpr std::array<std::string_view, 3> names{"otp", "permanent", "both"};
};
template <>
struct EnumSchema<TransferDirection> {
  static constexpr std::array<std::string_view, 2> names{"upload", "download"};
};
template <>
struct EnumSchema<TransferStatus> {
  static constexpr std::array<std::string_view, 5> names{"running", "done", "failed", "cancelled",
                                                         "disconnected"};
};

template <>
struct RecordSchema<ConnectionStatus> {
  static constexpr std::string_view name = "ConnectionStatus";
  static constexpr auto fields = std::tuple{
      field<&ConnectionStatus::state>("state"),
      field<&ConnectionStatus::detail>("detail"),
  };
};

template <>
struct RecordSchema<LogUploadStatus> {
  static constexpr std::string_view name = "LogUploadStatus";
  static constexpr auto fields = std::tuple{
      field<&LogUploadStatus::enabled>("enabled"),
      field<&LogUploadStatus::url>("url"),
      field<&LogUploadStatus::forced_off>("forced_off"),
      field<&LogUploadStatus::state>("state"),
      field<&LogUploadStatus::detail>("detail"),
      field<&LogUploadStatus::last_sent_at>("last_sent_at", Presence::Optional),
      field<&LogUploadStatus::sent>("sent"),
      field<&LogUploadStatus::dropped>("dropped"),
  };
};

template <>
struct RecordSchema<PrivacyAccess> {
  static constexpr std::string_view name = "PrivacyAccess";
  static constexpr auto fields = std::tuple{
      field<&PrivacyAccess::screen_recording>("screen_recording"),
      field<&PrivacyAccess::accessibility>("accessibility"),
  };
};

template <>
struct RecordSchema<MobileShare> {
  static constexpr std::string_view name = "MobileShare";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&MobileShare::state>("state"),
      field<&MobileShare::code>("code", Presence::Optional),
      field<&MobileShare::viewer>("viewer", Presence::Optional),
      field<&MobileShare::error>("error", Presence::Optional),
  };
};

template <>
struct RecordSchema<MobileStatus> {
  static constexpr std::string_view name = "MobileStatus";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&MobileStatus::sharing>("sharing"),
      field<&MobileStatus::input>("input"),
      field<&MobileStatus::share>("share", Presence::Optional, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<LogFile> {
  static constexpr std::string_view name = "LogFile";
  static constexpr auto fields = std::tuple{
      field<&LogFile::label>("label"),
      field<&LogFile::pattern>("pattern"),
  };
};

}  // namespace velmora::protocol::json
