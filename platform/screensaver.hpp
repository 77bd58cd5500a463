// The desktop's screen saver (org.freedesktop.ScreenSaver) on the user's session bus. Blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace velmora::platform {

// A held screen-saver inhibit: released (UnInhibit) when it goes, and by the screen saver when
// its bus connection ends.
class ScreenSaverInhibit {
 public:
  ScreenSaverInhibit(ScreenSaverInhibit&&) noexcept;
  ScreenSaverInhibit& operator=(ScreenSaverInhibit&&) noexcept;
  ~ScreenSaverInhibit();
  std::uint32_t cookie() const noexcept { return cookie_; }

 private:
  friend class ScreenSaver;
  struct Conn;
  ScreenSaverInhibit(std::unique_ptr<Conn> conn, std::uint32_t cookie);
  std::unique_ptr<Conn> conn_;
  std::uint32_t cookie_ = 0;
};

class ScreenSaver {
 public:
  // `bus_address` empty: the user's session bus.
  explicit ScreenSaver(std::string bus_address = {}) : address_(std::move(bus_address)) {}

  // Inhibit (application, reason); errors "screen saver inhibit: {}", also when the desktop
  // has no such service.
  Result<ScreenSaverInhibit> inhibit(const std::string& who, const std::string& why) const;
  // GetActive: whether the screen saver is on; none when it cannot be asked.
  std::optional<bool> active() const;

 private:
  std::string address_;
};

}  // namespace velmora::platform
