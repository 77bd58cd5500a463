// Small owners and helpers around XCB, shared by the desktop threads.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::desktop::x11 {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

// One X connection with its default screen.
class Connection {
 public:
  // Connects to `display` (the environment's DISPLAY when empty).
  static Result<Connection> open(const std::string& display = {});

  xcb_connection_t* get() const noexcept { return conn_.get(); }
  xcb_window_t root() const noexcept { return root_; }
  const xcb_screen_t* screen() const noexcept { return screen_; }
  // Whether the connection broke (the server went away or a protocol failure).
  bool broken() const noexcept { return xcb_connection_has_error(conn_.get()) != 0; }

  // The atom of `name`, created when missing; 0 when the server did not answer.
  xcb_atom_t atom(std::string_view name) const;
  // The atom's name, empty when unknown.
  std::string atom_name(xcb_atom_t atom) const;

 private:
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn_;
  xcb_window_t root_ = 0;
  const xcb_screen_t* screen_ = nullptr;
};

// The X error code of a failed checked request or reply; 0 when there was none.
inline std::uint8_t error_code(xcb_generic_error_t* e) noexcept {
  return e ? e->error_code : 0;
}

inline constexpr std::uint8_t kBadWindow = 3;

// The bytes of a property reply.
inline std::string_view property_bytes(const xcb_get_property_reply_t* r) {
  if (!r) return {};
  auto* data = static_cast<const char*>(xcb_get_property_value(r));
  int len = xcb_get_property_value_length(r);
  return {data, static_cast<std::size_t>(len > 0 ? len : 0)};
}

// The 32-bit items of a property reply.
inline std::span<const std::uint32_t> property_words(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 32) return {};
  auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
  return {data, static_cast<std::size_t>(xcb_get_property_value_length(r) / 4)};
}

// Names the calling thread (at most 15 bytes are kept).
void name_thread(const char* name) noexcept;

}  // namespace velmora::desktop::x11
