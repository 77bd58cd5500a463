// The owner's saved devices (in agent.json) with the statuses the server last reported for them
// (in memory, under a lock of their own), and the company-device record.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/state/live_config.hpp"
#include "agent/state/server_connection.hpp"
#include "agent/state/status.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"

namespace velmora::state {

// What the devices call elsewhere. An empty hook does nothing.
struct DeviceHooks {
  // Wakes the server connection's device lookup.
  std::function<void()> notify_devices_changed;
};

class Devices {
 public:
  // `server` tells which server is in use: a company-device record counts only for it.
  Devices(LiveConfig& config, const ServerConnection& server, DeviceHooks hooks)
      : config_(config), server_(server), hooks_(std::move(hooks)) {}

  Status save_device(const std::string& name, const std::string& code);
  Status remove_device(const std::string& code);
  std::vector<std::string> saved_device_codes() const;

  void store_device_statuses(const std::vector<protocol::DeviceStatus>& list);
  void clear_device_statuses();
  // Each device with the status stored for its code, in their order.
  std::vector<SavedDeviceView> with_statuses(std::vector<SavedDevice> devices) const;

  std::optional<OrgDevice> org_device_for_current_server() const;
  Status set_org_device(bool managed, std::optional<std::string> name);

 private:
  LiveConfig& config_;
  const ServerConnection& server_;
  const DeviceHooks hooks_;
  mutable std::mutex device_statuses_mu_;
  std::map<std::string, protocol::DeviceStatus> device_statuses_;
};

}  // namespace velmora::state
