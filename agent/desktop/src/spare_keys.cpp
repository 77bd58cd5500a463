#include "agent/desktop/src/spare_keys.hpp"

#include <algorithm>

namespace velmora::desktop {

SpareKeys::SpareKeys(std::vector<std::uint8_t> codes) {
  spares_.reserve(codes.size());
  for (std::uint8_t c : codes)
    spares_.push_back(Spare{c});
}

std::optional<SpareKeys::Pick> SpareKeys::take(std::uint32_t keysym, Clock::time_point now) {
  auto held = std::ranges::find(spares_, keysym, &Spare::keysym);
  bool rebound = false;
  if (held == spares_.end()) {
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (!free_at(*it, now)) continue;
      if (held == spares_.end() || !it->pressed || (held->pressed && *it->pressed < *held->pressed))
        held = it;
      if (!held->pressed) break;
    }
    if (held == spares_.end()) return std::nullopt;
    held->keysym = keysym;
    rebound = true;
  }
  held->pressed = now;
  return Pick{static_cast<std::size_t>(held - spares_.begin()), rebound};
}

void SpareKeys::pressed(std::size_t index, Clock::time_point at) {
  spares_[index].pressed = at;
}

std::optional<Clock::time_point> SpareKeys::next_free() const {
  std::optional<Clock::time_point> first;
  for (const Spare& s : spares_) {
    const Clock::time_point at = s.pressed ? *s.pressed + kHold : Clock::time_point::min();
    if (!first || at < *first) first = at;
  }
  return first;
}

std::optional<Clock::time_point> SpareKeys::bindings_end() const {
  std::optional<Clock::time_point> last;
  for (const Spare& s : spares_) {
    if (s.keysym == 0) continue;
    const Clock::time_point at = s.pressed ? *s.pressed + kHold : Clock::time_point::min();
    if (!last || at > *last) last = at;
  }
  return last;
}

std::vector<std::size_t> SpareKeys::unbind() {
  std::vector<std::size_t> bound;
  for (std::size_t i = 0; i < spares_.size(); ++i)
    if (spares_[i].keysym != 0) {
      spares_[i].keysym = 0;
      bound.push_back(i);
    }
  return bound;
}

bool SpareKeys::contains(std::uint8_t code) const noexcept {
  return std::ranges::any_of(spares_, [&](const Spare& s) { return s.code == code; });
}

}  // namespace velmora::desktop
