#include "agent/desktop/tests/x_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace velmora::desktop::testing {

using namespace std::chrono_literals;

Client::Client(const std::string& display) {
  int screen = 0;
  c_ = xcb_connect(display.c_str(), &screen);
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
