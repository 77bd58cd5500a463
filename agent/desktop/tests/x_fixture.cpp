#include "agent/desktop/tests/x_fixture.hpp"

#include <cstdlib>
#include <stdexcept>

namespace velmora::desktop::testing {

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

}  // namespace velmora::desktop::testing
