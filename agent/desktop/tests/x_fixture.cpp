#include "agent/desktop/tests/x_fixture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "platform/x_connect.hpp"

namespace velmora::desktop::testing {

using namespace std::chrono_literals;

Client::Client(const std::string& display) {
  int screen = 0;
  {
    std::lock_guard lock(platform::x_connect_lock());
    c_ = xcb_connect(display.c_str(), &screen);
  }
  if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

Client::~Client() {
  xcb_disconnect(c_);
}

xcb_atom_t Client::atom(const std::string& name) {
  auto* r = xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

xcb_window_t Client::window(int x, int y, int w, int h, bool override_redirect,
                            std::uint32_t event_mask) {
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  xcb_window_t win = xcb_generate_id(c_);
  std::uint32_t values[] = {s->white_pixel, override_redirect ? 1u : 0u, event_mask};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, root_, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  return win;
}

void Client::set_property(xcb_window_t w, const std::string& prop, const std::string& type,
                          const std::string& bytes) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(prop), atom(type), 8,
                      static_cast<std::uint32_t>(bytes.size()), bytes.data());
}

void Client::map(xcb_window_t w) {
  xcb_map_window(c_, w);
}

void Client::sync() {
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

WindowManager::WindowManager(const Xvfb& server, std::chrono::milliseconds limit)
    : wm_({"openbox", "--sm-disable"}, server.env()) {
  Client x(server.display());
  const xcb_atom_t client_list = x.atom("_NET_CLIENT_LIST");
  auto managed = [&](xcb_window_t w) {
    auto* r = xcb_get_property_reply(
        x.c(), xcb_get_property(x.c(), 0, x.root(), client_list, XCB_ATOM_WINDOW, 0, 1024),
        nullptr);
    bool found = false;
    if (r) {
      auto* ws = static_cast<xcb_window_t*>(xcb_get_property_value(r));
      const int n = xcb_get_property_value_length(r) / 4;
      found = std::find(ws, ws + n, w) != ws + n;
    }
    free(r);
    return found;
  };
  ready_ = eventually(
      [&] {
        const xcb_window_t probe = x.window(0, 0, 10, 10);
        x.map(probe);
        x.sync();
        const bool ok = eventually([&] { return managed(probe); }, 300ms);
        xcb_destroy_window(x.c(), probe);
        x.sync();
        return ok;
      },
      limit);
}

}  // namespace velmora::desktop::testing

namespace velmora::desktop::testing {

namespace {

constexpr std::string_view kXorgConf = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 16384
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5-100
  VertRefresh 5-200
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
  EndSubSection
EndSection
Section "InputDevice"
  Identifier "serial mouse"
  Driver "mouse"
  Option "Device" "{}"
  Option "Protocol" "Microsoft"
  Option "AccelerationScheme" "none"
EndSection
Section "ServerLayout"
  Identifier "layout"
  Screen "screen"
  InputDevice "serial mouse" "CorePointer"
EndSection
)";

}  // namespace

std::unique_ptr<XorgWithMouse> XorgWithMouse::start() {
  std::unique_ptr<XorgWithMouse> x(new XorgWithMouse());
  x->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (x->master_ < 0 || ::grantpt(x->master_) != 0 || ::unlockpt(x->master_) != 0) return nullptr;
  const char* slave = ::ptsname(x->master_);
  if (!slave) return nullptr;
  const std::string slave_path = slave;
  // Held open, never read: the terminal keeps its input queue while the server reopens it.
  x->slave_ = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const auto dir = x->dir_.path();
  std::filesystem::create_directories(dir / "conf.d");
  {
    std::ofstream conf(dir / "xorg.conf");
    conf << fmt::format(kXorgConf, slave_path);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  x->pid_ = velmora::testing::detail::spawn(
      {"Xorg", "-displayfd", "3", "-config", (dir / "xorg.conf").string(), "-configdir",
       (dir / "conf.d").string(), "-logfile", (dir / "xorg.log").string(), "-noreset", "-nolisten",
       "tcp", "-novtswitch", "-sharevts"},
      {}, -1, -1, fds[1]);
  ::close(fds[1]);
  x->display_ = x->pid_ > 0 ? velmora::testing::detail::read_display(fds[0], 20s) : "";
  ::close(fds[0]);
  if (x->display_.empty()) return nullptr;
  return x;
}

XorgWithMouse::~XorgWithMouse() {
  velmora::testing::detail::terminate(pid_);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void XorgWithMouse::move(int dx, int dy) {
  const auto b0 = static_cast<char>(0x40 | (((dy >> 6) & 3) << 2) | ((dx >> 6) & 3));
  const char packet[3] = {b0, static_cast<char>(dx & 0x3F), static_cast<char>(dy & 0x3F)};
  velmora::testing::detail::write_all(master_, std::string_view(packet, 3));
}

}  // namespace velmora::desktop::testing
