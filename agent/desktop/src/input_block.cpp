#include "agent/desktop/input_block.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "agent/desktop/src/xcb.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "agent::input";
constexpr std::string_view kFailed = "BlockInput failed";

Result<x11::Connection> open_xinput(const std::string& display) {
  auto conn = x11::Connection::open(display);
  if (!conn) return conn;
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) return fail("the X server has no XInput extension");
  x11::Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr));
  if (!version || version->major_version < 2) return fail("the X server has no XInput 2");
  return conn;
}

bool has_property(const x11::Connection& conn, std::uint16_t device, xcb_atom_t prop) {
  xcb_connection_t* c = conn.get();
  x11::Reply<xcb_input_xi_list_properties_reply_t> r(
      xcb_input_xi_list_properties_reply(c, xcb_input_xi_list_properties(c, device), nullptr));
  if (!r) return false;
  const xcb_atom_t* atoms = xcb_input_xi_list_properties_properties(r.get());
  return std::find(atoms, atoms + r->num_properties, prop) != atoms + r->num_properties;
}

Result<std::vector<InputDevice>> devices_of(const x11::Connection& conn) {
  xcb_connection_t* c = conn.get();
  x11::Reply<xcb_input_xi_query_device_reply_t> r(xcb_input_xi_query_device_reply(
      c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
  if (!r) return fail("cannot list the input devices");
  const xcb_atom_t xtest_prop = conn.atom("XTEST Device");
  std::vector<InputDevice> out;
  for (auto it = xcb_input_xi_query_device_infos_iterator(r.get()); it.rem;
       xcb_input_xi_device_info_next(&it)) {
    const xcb_input_xi_device_info_t* info = it.data;
    // A disabled device is detached from its master: a floating slave.
    if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER &&
        info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
        info->type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE)
      continue;
    InputDevice d;
    d.id = info->deviceid;
    d.name.assign(xcb_input_xi_device_info_name(info),
                  static_cast<std::size_t>(xcb_input_xi_device_info_name_length(info)));
    d.keyboard = info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD;
    if (info->type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE)
      for (auto c = xcb_input_xi_device_info_classes_iterator(info); c.rem;
           xcb_input_device_class_next(&c))
        d.keyboard = d.keyboard || c.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_KEY;
    d.enabled = info->enabled != 0;
    d.xtest = xtest_prop != 0 && has_property(conn, d.id, xtest_prop);
    out.push_back(std::move(d));
  }
  return out;
}

Status set_enabled(const x11::Connection& conn, std::uint16_t device, bool enabled) {
  xcb_connection_t* c = conn.get();
  const xcb_atom_t prop = conn.atom("Device Enabled");
  if (prop == 0) return fail("the X server did not answer");
  // One 8-bit item; xcb copies the request's padding to 4 bytes from the same buffer.
  const std::uint8_t value[4] = {static_cast<std::uint8_t>(enabled ? 1 : 0), 0, 0, 0};
  x11::Reply<xcb_generic_error_t> err(
      xcb_request_check(c, xcb_input_xi_change_property_checked(c, device, XCB_PROP_MODE_REPLACE, 8,
                                                                prop, XCB_ATOM_INTEGER, 1, value)));
  if (conn.broken()) return fail("the X connection was lost");
  if (err) return fail("the X server refused device {} (error {})", device, err->error_code);
  return {};
}

std::string display_name(const std::string& display) {
  if (!display.empty()) return display;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// The state file: the display on its first line, then one "<id> <name>" line per device.
std::string state_text(const std::string& display, const std::vector<InputDevice>& devices) {
  std::string out = display + "\n";
  for (const InputDevice& d : devices)
    out += fmt::format("{} {}\n", d.id, d.name);
  return out;
}

struct SavedState {
  std::string display;
  std::vector<InputDevice> devices;
};

std::optional<SavedState> read_state(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  SavedState s;
  std::getline(in, s.display);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    InputDevice d;
    const char* end = line.data() + (space == std::string::npos ? line.size() : space);
    if (std::from_chars(line.data(), end, d.id).ec != std::errc{}) continue;
    if (space != std::string::npos) d.name = line.substr(space + 1);
    s.devices.push_back(std::move(d));
  }
  return s;
}

// Switches on each listed device that is still there under the same name and is off.
Status enable_listed(const x11::Connection& conn, const std::vector<InputDevice>& listed) {
  auto now = devices_of(conn);
  if (!now) return std::unexpected(std::move(now.error()));
  Status result;
  for (const InputDevice& d : listed) {
    auto it = std::ranges::find_if(
        *now, [&](const InputDevice& n) { return n.id == d.id && n.name == d.name; });
    if (it == now->end() || it->enabled) continue;
    if (auto r = set_enabled(conn, d.id, true); !r && result) result = std::move(r);
  }
  return result;
}

}  // namespace

Result<std::vector<InputDevice>> list_input_devices(const std::string& display) {
  auto conn = open_xinput(display);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return devices_of(*conn);
}

InputBlocker::InputBlocker(fs::path state_file, std::string display)
    : state_file_(std::move(state_file)), display_(std::move(display)) {}

InputBlocker::~InputBlocker() {
  std::lock_guard lock(m_);
  if (!disabled_.empty()) (void)unblock();
}

Status InputBlocker::set(bool on, bool dry_run) {
  if (dry_run) {
    log::info(kTarget, "dry-run: block input {} requested (not applied)", on ? "on" : "off");
    return {};
  }
  std::lock_guard lock(m_);
  Status r = on ? block() : unblock();
  if (!r) return std::unexpected(std::move(r.error()).context(std::string(kFailed)));
  log::info(kTarget, "local input {}", on ? "blocked" : "unblocked");
  return {};
}

Status InputBlocker::block() {
  auto conn = open_xinput(display_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto devices = devices_of(*conn);
  if (!devices) return std::unexpected(std::move(devices.error()));
  std::vector<InputDevice> more;
  for (const InputDevice& d : *devices) {
    if (d.xtest || !d.enabled) continue;
    if (std::ranges::any_of(disabled_, [&](const InputDevice& o) { return o.id == d.id; }))
      continue;
    more.push_back(d);
  }
  if (more.empty()) return {};
  std::vector<InputDevice> all = disabled_;
  all.insert(all.end(), more.begin(), more.end());
  // Written before anything is switched off: a crash in between still finds every device.
  std::error_code ec;
  if (state_file_.has_parent_path()) fs::create_directories(state_file_.parent_path(), ec);
  if (auto w = platform::write_file_atomic(state_file_, state_text(display_name(display_), all));
      !w)
    return std::unexpected(std::move(w.error()).context("cannot remember the blocked devices"));
  for (std::size_t i = 0; i < more.size(); ++i) {
    if (auto r = set_enabled(*conn, more[i].id, false); !r) {
      (void)enable_listed(*conn, std::vector(more.begin(), more.begin() + i + 1));
      if (disabled_.empty()) {
        fs::remove(state_file_, ec);
      } else {
        (void)platform::write_file_atomic(state_file_,
                                          state_text(display_name(display_), disabled_));
      }
      return r;
    }
  }
  disabled_ = std::move(all);
  return {};
}

Status InputBlocker::unblock() {
  if (disabled_.empty()) return {};
  auto conn = open_xinput(display_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = enable_listed(*conn, disabled_); !r) return r;
  disabled_.clear();
  std::error_code ec;
  fs::remove(state_file_, ec);
  return {};
}

Status InputBlocker::restore() {
  std::lock_guard lock(m_);
  auto saved = read_state(state_file_);
  if (!saved) return {};
  const std::string display = saved->display.empty() ? display_ : saved->display;
  auto conn = open_xinput(display);
  if (!conn) return std::unexpected(std::move(conn.error()).context("cannot restore local input"));
  if (auto r = enable_listed(*conn, saved->devices); !r)
    return std::unexpected(std::move(r.error()).context("cannot restore local input"));
  std::error_code ec;
  fs::remove(state_file_, ec);
  log::info(kTarget, "local input blocked by an earlier run was restored");
  return {};
}

}  // namespace velmora::desktop
