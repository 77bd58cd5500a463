// The owner's settings: how viewers get in, what they may do, and what the server may watch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json.hpp"
#include "protocol/session.hpp"
#include "protocol/ui.hpp"

namespace velmora::state {

using protocol::Approval;
using protocol::LogFile;
using protocol::Permissions;
using protocol::Verification;

struct WatchProgram {
  std::string label;
  std::string process_name;
  std::optional<std::string> launch_path;
  bool operator==(const WatchProgram&) const = default;
};

// The rights a new session starts with unless the owner chose others.
inline constexpr Permissions kDefaultPermissions{.input = true,
                                                 .clipboard = true,
                                                 .file = true,
                                                 .audio = true,
                                                 .recording = false,
                                                 .restart = false,
                                                 .block_input = false};

struct Settings {
  Approval approval = Approval::Both;
  Verification verification = Verification::Both;
  std::uint32_t otp_length = 8;
  bool otp_digits_only = false;
  std::uint32_t max_viewers = 4;
  std::vector<std::string> allow_cidrs;
  std::uint32_t idle_minutes = 10;
  bool keep_awake = true;
  bool lock_on_end = false;
  bool allow_restart = false;
  Permissions default_permissions = kDefaultPermissions;
  std::vector<WatchProgram> watch_programs;
  bool remote_programs = false;
  std::vector<LogFile> log_files;
  bool logon_access = true;
  bool fin_guard = true;
  bool operator==(const Settings&) const = default;
};

}  // namespace velmora::state

namespace velmora::protocol::json {

template <>
struct RecordSchema<state::WatchProgram> {
  using R = state::WatchProgram;
  static constexpr std::string_view name = "WatchProgram";
  static constexpr auto fields = std::tuple{
      field<&R::label>("label"),
      field<&R::process_name>("process_name"),
      field<&R::launch_path>("launch_path", Presence::Optional, Emit::UnlessEmpty),
  };
};

template <>
struct RecordSchema<state::Settings> {
  using R = state::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field<&R::approval>("approval", Presence::Default),
      field<&R::verification>("verification", Presence::Default),
      field<&R::otp_length>("otp_length", Presence::Default),
      field<&R::otp_digits_only>("otp_digits_only", Presence::Default),
      field<&R::max_viewers>("max_viewers", Presence::Default),
      field<&R::allow_cidrs>("allow_cidrs", Presence::Default),
      field<&R::idle_minutes>("idle_minutes", Presence::Default),
      field<&R::keep_awake>("keep_awake", Presence::Default),
      field<&R::lock_on_end>("lock_on_end", Presence::Default),
      field<&R::allow_restart>("allow_restart", Presence::Default),
      field<&R::default_permissions>("default_permissions", Presence::Default),
      field<&R::watch_programs>("watch_programs", Presence::Default),
      field<&R::remote_programs>("remote_programs", Presence::Default),
      field<&R::log_files>("log_files", Presence::Default),
      field<&R::logon_access>("logon_access", Presence::Default),
      field<&R::fin_guard>("fin_guard", Presence::Default),
  };
};

}  // namespace velmora::protocol::json
