// Test support: a small X client for the test's own windows, beside the shared Xvfb and
// child-process helpers.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/testing/child.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/xvfb.hpp"

namespace velmora::desktop::testing {

// The shared child-process and Xvfb helpers, under the names these tests use.
using velmora::testing::Child;
using velmora::testing::eventually;
using velmora::testing::run;
using velmora::testing::RunResult;
using velmora::testing::Xvfb;

// A plain XCB connection for the test's own windows.
class Client {
 public:
  explicit Client(const std::string& display);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(const std::string& name);
  // An input-output window at (x, y) of size w×h; not mapped yet.
  xcb_window_t window(int x, int y, int w, int h, bool override_redirect = false,
                      std::uint32_t event_mask = 0);
  void set_property(xcb_window_t w, const std::string& prop, const std::string& type,
                    const std::string& bytes);
  void map(xcb_window_t w);
  void sync();

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

// `openbox --sm-disable` on a server, for `_NET_CLIENT_LIST_STACKING` and `_NET_WM_NAME`; ready
// once it manages a window mapped after its start (waits at most `limit` for that).
class WindowManager {
 public:
  explicit WindowManager(const Xvfb& server,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool ready() const { return ready_; }

 private:
  Child wm_;
  bool ready_ = false;
};

// Xorg with the dummy video driver, a serial mouse on a pseudo-terminal that this object plays,
// and the server's default keyboard: a display with slave devices besides the XTest ones. Started
// with -displayfd, stopped with its owner.
class XorgWithMouse {
 public:
  // Null when Xorg or its drivers cannot run here (within 20 s).
  static std::unique_ptr<XorgWithMouse> start();
  ~XorgWithMouse();
  XorgWithMouse(const XorgWithMouse&) = delete;
  XorgWithMouse& operator=(const XorgWithMouse&) = delete;

  const std::string& display() const { return display_; }
  // The mouse reports a move of (dx, dy), each within -128..127 (Microsoft serial protocol).
  void move(int dx, int dy);

 private:
  XorgWithMouse() = default;
  velmora::testing::TempDir dir_{"velmora-xorg"};
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string display_;
};

// DISPLAY set (or unset) for the life of the object, as it was afterwards.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::optional<std::string>& value) {
    if (const char* v = std::getenv("DISPLAY")) before_ = v;
    set(value);
  }
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;
  ~ScopedDisplay() { set(before_); }
  static void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv("DISPLAY", value->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> before_;
};

}  // namespace velmora::desktop::testing
