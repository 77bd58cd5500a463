// Test support: a small X client for the test's own windows, beside the shared Xvfb and
// child-process helpers.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

#include "platform/testing/child.hpp"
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

}  // namespace velmora::desktop::testing
