#include "agent/desktop/src/xcb.hpp"

#include <pthread.h>

#include <mutex>

#include "platform/x_connect.hpp"

namespace velmora::desktop::x11 {

Result<Connection> Connection::open(const std::string& display) {
  int screen_no = 0;
  Connection c;
  {
    std::lock_guard lock(platform::x_connect_lock());
    c.conn_.reset(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_no));
  }
  if (int err = xcb_connection_has_error(c.conn_.get()); err != 0)
    return fail(fmt::format("cannot connect to the X display {}: error {}",
                            display.empty() ? std::string("(DISPLAY)") : display, err));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.conn_.get()));
  for (int i = 0; i < screen_no && it.rem; ++i)
    xcb_screen_next(&it);
  if (!it.rem) return fail(fmt::format("the X display has no screen {}", screen_no));
  c.screen_ = it.data;
  c.root_ = it.data->root;
  return c;
}

xcb_atom_t Connection::atom(std::string_view name) const {
  auto cookie =
      xcb_intern_atom(conn_.get(), 0, static_cast<std::uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_.get(), cookie, nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string Connection::atom_name(xcb_atom_t atom) const {
  Reply<xcb_get_atom_name_reply_t> r(
      xcb_get_atom_name_reply(conn_.get(), xcb_get_atom_name(conn_.get(), atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

void name_thread(const char* name) noexcept {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace velmora::desktop::x11
