/*
 * Blocks the local keyboards and pointers of an X display by switching their XInput 2 devices off,
 * and brings them back when the last holder lets go. Holders are kept under one mutex, `m_`; the
 * first hold starts a watcher thread whose callback runs the block again, so that devices plugged
 * in later are caught too. Before a device first goes off it is handed to a guard process and
 * written to a state file, so that the guard or a later `restore()` can switch it on if the agent
 * dies. The watcher must be destroyed without `m_` held, because its callback takes that lock.
 */
#include "agent/desktop/input_block.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "agent/desktop/src/input_guard.hpp"
#include "agent/desktop/src/xcb.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "agent::input";
constexpr std::string_view kFailed = "BlockInput failed";

// Makes the XInput 2 version handshake that each new connection needs before its other XInput 2
// requests. HierarchyWatch::run() reads the extension data without a null check because its
// connection came through here.
Result<x11::Connection> open_xinput(const std::string& display) {
  auto conn = x11::Connection::open(display);
  if (!conn) return conn;
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) return fail("the X server has no XInput extension");
  x11::Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr));
  // The server answers with the version it will speak, which can be lower than the 2.0 asked for.
  if (!version || version->major_version < 2) return fail("the X server has no XInput 2");
  return conn;
}

// A failed query counts as "no such property", so in devices_of() the device is then treated as
// ordinary hardware, not as an XTEST one.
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
  // The X server puts this property on its own virtual devices, through which synthesized input
  // arrives. block() leaves them on, so injected input keeps working while the hardware is off.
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
    // The floating type does not tell a keyboard from a pointer, so the answer comes from the
    // device's classes: one key class is enough.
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

// The checked request waits for the server's verdict, so on success the change has been processed
// by the time this returns.
Status set_enabled(const x11::Connection& conn, std::uint16_t device, bool enabled) {
  xcb_connection_t* c = conn.get();
  const xcb_atom_t prop = conn.atom("Device Enabled");
  if (prop == 0) return fail("the X server did not answer");
  // One 8-bit item; xcb copies the request's padding to 4 bytes from the same buffer.
  const std::uint8_t value[4] = {static_cast<std::uint8_t>(enabled ? 1 : 0), 0, 0, 0};
  x11::Reply<xcb_generic_error_t> err(
      xcb_request_check(c, xcb_input_xi_change_property_checked(c, device, XCB_PROP_MODE_REPLACE, 8,
                                                                prop, XCB_ATOM_INTEGER, 1, value)));
  // Tested before `err`: on a lost connection the check can come back without an error, which
  // would pass for success.
  if (conn.broken()) return fail("the X connection was lost");
  if (err) return fail("the X server refused device {} (error {})", device, err->error_code);
  return {};
}

// Resolves an empty name the way an X client does, so that the state file names the display really
// used and a later run with another DISPLAY still reaches it.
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

// Returns nullopt when the file cannot be opened, which restore() takes as nothing to do.
std::optional<SavedState> read_state(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  SavedState s;
  std::getline(in, s.display);
  for (std::string line; std::getline(in, line);) {
    // Only the first space separates, so names may contain spaces: "12 USB Mouse" gives id 12 and
    // name "USB Mouse". A line that does not start with a usable number is skipped.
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
  // Works on a fresh list, since the server can give the id of an unplugged device to another one;
  // hence the match on both id and name.
  auto now = devices_of(conn);
  if (!now) return std::unexpected(std::move(now.error()));
  Status result;
  for (const InputDevice& d : listed) {
    auto it = std::ranges::find_if(
        *now, [&](const InputDevice& n) { return n.id == d.id && n.name == d.name; });
    if (it == now->end() || it->enabled) continue;
    // Goes on after a failure so that one refused device does not keep the others off; the first
    // error is the one returned.
    if (auto r = set_enabled(conn, d.id, true); !r && result) result = std::move(r);
  }
  return result;
}

}  // namespace

// A thread with an X connection of its own that calls `changed` after the device hierarchy
// changed (a device added, removed, switched on or off), until it goes.
class HierarchyWatch {
 public:
  static Result<std::unique_ptr<HierarchyWatch>> start(const std::string& display,
                                                       std::function<void()> changed) {
    auto conn = open_xinput(display);
    if (!conn) return std::unexpected(std::move(conn.error()));
    xcb_connection_t* c = conn->get();
    // The mask bits must directly follow the header in memory, as the request is read from there;
    // the 1 is their length in 4-byte units. Hierarchy events can be selected only for all devices
    // at once.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    x11::Reply<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_input_xi_select_events_checked(c, conn->root(), 1, &mask.head)));
    if (err || conn->broken()) return fail("cannot watch the input devices");
    platform::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return fail("eventfd failed");
    std::unique_ptr<HierarchyWatch> w(
        new HierarchyWatch(std::move(*conn), std::move(wake), std::move(changed)));
    // Started once the object is at its final heap address, since the thread keeps the raw pointer
    // until the destructor joins it.
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
  }
  HierarchyWatch(const HierarchyWatch&) = delete;
  HierarchyWatch& operator=(const HierarchyWatch&) = delete;
  // Wakes the thread's poll and waits for it to end, including a callback in progress. The caller
  // must therefore hold no lock that the callback needs.
  ~HierarchyWatch() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  HierarchyWatch(x11::Connection conn, platform::Fd wake, std::function<void()> changed)
      : conn_(std::move(conn)), wake_(std::move(wake)), changed_(std::move(changed)) {}

  void run() {
    x11::name_thread("input-watch");
    xcb_connection_t* c = conn_.get();
    const std::uint8_t opcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      bool changed = false;
      // Empties xcb's own queue before polling: events already read from the socket, say along
      // with a reply, would not make the descriptor readable again. Several queued changes lead to
      // a single callback.
      while (auto* ev = xcb_poll_for_event(c)) {
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
        // The 0x7f drops the bit that marks events sent by other clients. Generic events are
        // shared by extensions, so the opcode must match as well as the event type.
        changed = changed || ((ev->response_type & 0x7f) == XCB_GE_GENERIC &&
                              ge->extension == opcode && ge->event_type == XCB_INPUT_HIERARCHY);
        std::free(ev);
      }
      // Must come before the poll, which would return at once, over and over, on a dead
      // connection's descriptor.
      if (conn_.broken()) {
        log::warn(kTarget, "the X connection watching the input devices was lost");
        return;
      }
      if (changed) changed_();
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  x11::Connection conn_;
  platform::Fd wake_;
  std::function<void()> changed_;
  std::thread thread_;
};

Result<std::vector<InputDevice>> list_input_devices(const std::string& display) {
  auto conn = open_xinput(display);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return devices_of(*conn);
}

InputBlocker::InputBlocker(fs::path state_file, std::string display)
    : state_file_(std::move(state_file)), display_(std::move(display)) {}

// Holders are cleared first, so a callback still waiting for the lock finds none and does nothing.
// The watcher is then joined without the lock, and only after that are the devices switched on.
InputBlocker::~InputBlocker() {
  std::unique_ptr<HierarchyWatch> watch;
  {
    std::lock_guard lock(m_);
    holders_.clear();
    watch = std::move(watch_);
  }
  watch.reset();
  std::lock_guard lock(m_);
  if (disabled_.empty()) return;
  if (auto r = unblock(); !r) {
    log::warn(kTarget, "cannot unblock local input: {:#}", r.error());
    // Destroying the guard object dismisses its process without touching the devices. Ending it
    // through switch_on() instead makes that process enable them over its own connection.
    if (guard_) guard_->switch_on();
  }
}

// A dry run changes neither holders nor devices and reports success.
Status InputBlocker::set(std::string_view holder, bool on, bool dry_run) {
  if (dry_run) {
    log::info(kTarget, "dry-run: block input {} requested (not applied)", on ? "on" : "off");
    return {};
  }
  Status r = on ? hold(holder) : let_go(holder);
  if (!r) return std::unexpected(std::move(r.error()).context(std::string(kFailed)));
  return {};
}

Status InputBlocker::hold(std::string_view holder) {
  std::unique_lock lock(m_);
  // Watching first: a device that comes while the block is being made is seen afterwards.
  if (!watch_) {
    auto w = HierarchyWatch::start(display_, [this] { hierarchy_changed(); });
    if (!w) return std::unexpected(std::move(w.error()));
    watch_ = std::move(*w);
  }
  // Runs for each new holder, not just the first, so it also picks up devices switched on since.
  // The holder is recorded only if this succeeds.
  Status r = block();
  if (!r) {
    if (holders_.empty()) {
      // The watcher waits for this lock in its callback: it goes without it.
      auto watch = std::move(watch_);
      lock.unlock();
      watch.reset();
    }
    return r;
  }
  const bool first = holders_.empty();
  holders_.emplace(holder);
  if (first) log::info(kTarget, "local input blocked");
  return {};
}

Status InputBlocker::let_go(std::string_view holder) {
  std::unique_ptr<HierarchyWatch> watch;
  {
    std::lock_guard lock(m_);
    auto it = holders_.find(holder);
    // Letting go without a hold is a success, so callers may release twice.
    if (it == holders_.end()) return {};
    holders_.erase(it);
    if (!holders_.empty()) {
      log::info(kTarget, "local input stays blocked for {} more", holders_.size());
      return {};
    }
    // Taken out under the lock but destroyed after it is released, since joining the thread while
    // holding `m_` would deadlock with hierarchy_changed().
    watch = std::move(watch_);
  }
  watch.reset();
  std::lock_guard lock(m_);
  if (!holders_.empty()) return {};  // blocked again meanwhile
  // On failure the holder is already gone, but `disabled_`, the guard and the state file stay, and
  // the destructor tries again.
  if (auto r = unblock(); !r) return r;
  log::info(kTarget, "local input unblocked");
  return {};
}

// Runs on the watcher's thread. Switching devices off is itself a hierarchy change and leads back
// here; that extra pass finds nothing left to do in block().
void InputBlocker::hierarchy_changed() {
  std::lock_guard lock(m_);
  if (holders_.empty()) return;
  if (auto r = block(); !r) log::warn(kTarget, "cannot block a new input device: {:#}", r.error());
}

// Hands the device to the guard, starting one when there is none (or the last one is gone).
Status InputBlocker::guard(std::uint16_t device) {
  if (guard_ && guard_->add(device)) return {};
  guard_.reset();
  // The guard needs a connection of its own, because its process takes the socket over and must
  // outlive the agent's other connections.
  auto conn = open_xinput(display_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto g = InputGuard::start(std::move(*conn));
  if (!g) return std::unexpected(std::move(g.error()));
  guard_ = std::make_unique<InputGuard>(std::move(*g));
  // A new guard process knows no devices, so it is first told those already off. The new `device`
  // joins `disabled_` only when block() succeeds.
  for (const InputDevice& d : disabled_)
    if (auto r = guard_->add(d.id); !r) return r;
  return guard_->add(device);
}

// Can be repeated: it acts only on devices that are on now. With 10 in `disabled_` but on again
// and 12 newly plugged in, `again` is {10}, `more` is {12} and `all` is {10, 12}. Callers hold
// `m_`.
Status InputBlocker::block() {
  auto conn = open_xinput(display_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto devices = devices_of(*conn);
  if (!devices) return std::unexpected(std::move(devices.error()));
  std::vector<InputDevice> more;
  std::vector<InputDevice> again;  // listed, and switched on again since (re-plugged, or by hand)
  for (const InputDevice& d : *devices) {
    if (d.xtest || !d.enabled) continue;
    const bool listed = std::ranges::any_of(
        disabled_, [&](const InputDevice& o) { return o.id == d.id && o.name == d.name; });
    (listed ? again : more).push_back(d);
  }
  if (more.empty() && again.empty()) return {};
  std::vector<InputDevice> all = disabled_;
  all.insert(all.end(), more.begin(), more.end());
  // Handed to the guard and written before anything is switched off: a crash in between still
  // finds every device.
  for (const InputDevice& d : more)
    if (auto r = guard(d.id); !r)
      return std::unexpected(std::move(r.error()).context("cannot start the input guard"));
  std::error_code ec;
  // The error is not looked at here, as a missing directory makes the write below fail.
  if (state_file_.has_parent_path()) fs::create_directories(state_file_.parent_path(), ec);
  // Devices in `again` are in the file already, so it is rewritten only for new ones.
  if (!more.empty()) {
    if (auto w = platform::write_file_atomic(state_file_, state_text(display_name(display_), all));
        !w)
      return std::unexpected(std::move(w.error()).context("cannot remember the blocked devices"));
  }
  more.insert(more.end(), again.begin(), again.end());
  for (std::size_t i = 0; i < more.size(); ++i) {
    // Everything in `more` was on at the start, so undoing means switching on the entries up to
    // and including the failed one, whose state is uncertain. The file then goes back to the
    // earlier list, or away if nothing was off before.
    if (auto r = set_enabled(*conn, more[i].id, false); !r) {
      (void)enable_listed(*conn, std::vector(more.begin(), more.begin() + i + 1));
      if (disabled_.empty()) {
        fs::remove(state_file_, ec);
        guard_.reset();
      } else {
        (void)platform::write_file_atomic(state_file_,
                                          state_text(display_name(display_), disabled_));
      }
      return r;
    }
  }
  // Set last, so that a failed pass leaves the earlier list untouched.
  disabled_ = std::move(all);
  return {};
}

Status InputBlocker::unblock() {
  if (disabled_.empty()) return {};
  auto conn = open_xinput(display_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Devices first, then the guard, then the file: if enabling fails, both safety nets are still in
  // place.
  if (auto r = enable_listed(*conn, disabled_); !r) return r;
  disabled_.clear();
  guard_.reset();
  std::error_code ec;
  fs::remove(state_file_, ec);
  return {};
}

// Belongs before the first hold, since it reads and removes the same file that a live block relies
// on. If enabling fails, the file stays for another try.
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
