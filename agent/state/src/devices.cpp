#include "agent/state/devices.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "protocol/code.hpp"

namespace velmora::state {

namespace {

constexpr std::size_t kMaxSavedDevices = 200;
constexpr std::size_t kMaxNameChars = 40;

}  // namespace

Status Devices::save_device(const std::string& name, const std::string& code) {
  std::string_view trimmed = trim_white_space(name);
  if (char_count(trimmed) > kMaxNameChars) return fail("name_too_long");
  std::string label = trimmed.empty() ? protocol::format_code(code) : std::string(trimmed);
  auto change = config_.change();
  AgentConfig copy = change.live();
  auto it = std::find_if(copy.saved_devices.begin(), copy.saved_devices.end(),
                         [&](const SavedDevice& d) { return d.code == code; });
  if (it != copy.saved_devices.end()) {
    it->name = std::move(label);
  } else {
    if (copy.saved_devices.size() >= kMaxSavedDevices) return fail("too_many");
    copy.saved_devices.push_back(SavedDevice{std::move(label), code});
  }
  if (auto saved = change.commit(std::move(copy)); !saved)
    return fail("cannot save devices: {:#}", saved.error());
  if (hooks_.notify_devices_changed) hooks_.notify_devices_changed();
  return {};
}

Status Devices::remove_device(const std::string& code) {
  auto change = config_.change();
  AgentConfig copy = change.live();
  if (std::erase_if(copy.saved_devices, [&](const SavedDevice& d) { return d.code == code; }) == 0)
    return fail("not_found");
  if (auto saved = change.commit(std::move(copy)); !saved)
    return fail("cannot save devices: {:#}", saved.error());
  return {};
}

std::vector<std::string> Devices::saved_device_codes() const {
  return config_.read([](const AgentConfig& c) {
    std::vector<std::string> codes;
    codes.reserve(c.saved_devices.size());
    for (const auto& d : c.saved_devices)
      codes.push_back(d.code);
    return codes;
  });
}

void Devices::store_device_statuses(const std::vector<protocol::DeviceStatus>& list) {
  std::lock_guard lock(device_statuses_mu_);
  for (const auto& s : list)
    device_statuses_.insert_or_assign(s.code, s);
}

void Devices::clear_device_statuses() {
  std::lock_guard lock(device_statuses_mu_);
  device_statuses_.clear();
}

std::vector<SavedDeviceView> Devices::with_statuses(std::vector<SavedDevice> devices) const {
  std::vector<SavedDeviceView> views;
  views.reserve(devices.size());
  std::lock_guard lock(device_statuses_mu_);
  for (auto& d : devices) {
    auto it = device_statuses_.find(d.code);
    std::optional<protocol::DeviceStatus> status;
    if (it != device_statuses_.end()) status = it->second;
    views.push_back(SavedDeviceView{std::move(d.name), std::move(d.code), std::move(status)});
  }
  return views;
}

std::optional<OrgDevice> Devices::org_device_for_current_server() const {
  std::string url = server_.connection().server_url;
  return config_.read([&](const AgentConfig& c) -> std::optional<OrgDevice> {
    if (c.org_device && c.org_device->server_url == url) return c.org_device;
    return std::nullopt;
  });
}

Status Devices::set_org_device(bool managed, std::optional<std::string> name) {
  std::string url = server_.connection().server_url;
  std::optional<OrgDevice> target;
  if (managed) {
    if (name) name = std::string(first_chars(*name, kMaxNameChars));
    target = OrgDevice{std::move(url), std::move(name)};
  }
  auto change = config_.change();
  if (change.live().org_device == target) return {};
  AgentConfig copy = change.live();
  copy.org_device = std::move(target);
  return change.commit(std::move(copy));
}

}  // namespace velmora::state
