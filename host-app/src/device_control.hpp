// The viewer session's device control: a restart through logind and local input blocking.
#pragma once

#include "agent/desktop/input.hpp"
#include "agent/services/power.hpp"
#include "agent/session/facilities.hpp"

namespace velmora::host_app {

class DeviceControl final : public session::DeviceControl {
 public:
  Status restart_computer(bool dry_run) override { return services::restart_computer(dry_run); }
  Status block_input(bool on, bool dry_run) override { return desktop::block_input(on, dry_run); }
};

}  // namespace velmora::host_app
