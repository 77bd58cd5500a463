// The viewer session's device control: a restart through logind and local input blocking.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "agent/desktop/input_block.hpp"
#include "agent/device/power.hpp"
#include "agent/session/facilities.hpp"
#include "agent/telemetry/logs.hpp"
#include "platform/log.hpp"

namespace velmora::host_app {

// Where the blocked input devices are remembered: the user's runtime folder, which ends with the
// login session and its display; else beside the log folder.
inline std::filesystem::path input_block_state_file() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    return std::filesystem::path(run) / "velmora" / "input-block";
  return telemetry::logs::log_directory().parent_path() / "input-block";
}

class DeviceControl final : public session::DeviceControl {
 public:
  // Puts back the input an earlier run left blocked.
  DeviceControl() : blocker_(input_block_state_file()) {
    if (auto r = blocker_.restore(); !r) log::warn("agent::input", "{:#}", r.error());
  }
  Status restart_computer(bool dry_run) override { return device::restart_computer(dry_run); }
  Status block_input(std::string_view holder, bool on, bool dry_run) override {
    return blocker_.set(holder, on, dry_run);
  }

 private:
  desktop::InputBlocker blocker_;
};

}  // namespace velmora::host_app
