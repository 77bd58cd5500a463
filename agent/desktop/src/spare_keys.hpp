// Keycodes without symbols, lent to characters outside the layout.
//
// A client looks up a keycode's binding when it handles the key event, which may be long after
// the press: a binding is kept kHold after the spare's last press, every spare is used before one
// is rebound (the least recently pressed first), and when none is free the text waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.hpp"

namespace velmora::desktop {

class SpareKeys {
 public:
  static constexpr Clock::duration kHold = std::chrono::seconds(2);

  struct Spare {
    std::uint8_t code = 0;
    std::uint32_t keysym = 0;                    // bound now; 0 for none
    std::optional<Clock::time_point> pressed{};  // the last press
  };
  struct Pick {
    std::size_t index = 0;
    bool rebound = false;  // the spare must be bound to the keysym before its press
  };

  SpareKeys() = default;
  explicit SpareKeys(std::vector<std::uint8_t> codes);

  // The spare to press for `keysym` at `now`, marked pressed then: the one that holds the keysym,
  // else the free spare pressed longest ago (one never pressed first), now bound to it. None when
  // every spare was pressed within kHold.
  std::optional<Pick> take(std::uint32_t keysym, Clock::time_point now);
  // Moves the spare's last press to `at` (after the press was sent).
  void pressed(std::size_t index, Clock::time_point at);
  // When a spare is free again (now or earlier when one is); none without spares.
  std::optional<Clock::time_point> next_free() const;
  // When no binding is held any more: the latest end of hold of a bound spare; none when nothing
  // is bound.
  std::optional<Clock::time_point> bindings_end() const;
  // Drops every binding; the spares that were bound.
  std::vector<std::size_t> unbind();

  bool empty() const noexcept { return spares_.empty(); }
  bool contains(std::uint8_t code) const noexcept;
  const Spare& operator[](std::size_t i) const { return spares_[i]; }

 private:
  bool free_at(const Spare& s, Clock::time_point now) const {
    return !s.pressed || *s.pressed + kHold <= now;
  }
  std::vector<Spare> spares_;
};

}  // namespace velmora::desktop
