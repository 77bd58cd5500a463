/*
 * Turns a viewer's input messages into host input events and remembers which keys and buttons are
 * down. handle keeps that record as it pushes, and release_all uses it to let go of whatever is
 * still held. Pointer positions are scaled from the encoded picture to the display.
 */
#include "agent/session/input_relay.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace velmora::session {

namespace cm = protocol::control_message;

namespace {

bool is_copy_shortcut(std::string_view code, const std::vector<std::string>& held) {
  if (code != "KeyC" && code != "KeyX" && code != "Insert") return false;
  return std::any_of(held.begin(), held.end(), [](const std::string& h) {
    // The prefix covers the left and right key alike, such as ControlLeft and ControlRight.
    return h.starts_with("Control") || h.starts_with("Meta");
  });
}

}  // namespace

bool is_input_message(const protocol::ControlMessage& msg) {
  const auto& v = msg.value;
  return std::holds_alternative<cm::MouseMove>(v) || std::holds_alternative<cm::MouseButton>(v) ||
         std::holds_alternative<cm::Wheel>(v) || std::holds_alternative<cm::Key>(v) ||
         std::holds_alternative<cm::Text>(v);
}

InputRelay::Outcome InputRelay::handle(const protocol::ControlMessage& msg, bool allowed,
                                       const Display* display, Size encoded,
                                       Clock::time_point now) {
  Outcome out;
  // Noted before the rights are checked, so refused input counts as activity too.
  last_input_ = now;
  if (!allowed) return out;
  const auto& v = msg.value;
  if (auto* m = std::get_if<cm::MouseMove>(&v)) {
    mouse_move(m->mode, m->x, m->y, display, encoded);
  } else if (auto* b = std::get_if<cm::MouseButton>(&v)) {
    auto it = std::find(held_buttons_.begin(), held_buttons_.end(), b->button);
    // A button is listed once however often its press arrives, so one release clears it. The event
    // itself is pushed each time.
    if (b->down && it == held_buttons_.end()) held_buttons_.push_back(b->button);
    if (!b->down && it != held_buttons_.end()) held_buttons_.erase(it);
    push(desktop::Button{b->button, b->down});
  } else if (auto* w = std::get_if<cm::Wheel>(&v)) {
    push(desktop::Wheel{std::clamp(w->dx, -1000, 1000), std::clamp(w->dy, -1000, 1000)});
  } else if (auto* k = std::get_if<cm::Key>(&v)) {
    key(*k, out);
  } else if (auto* t = std::get_if<cm::Text>(&v)) {
    // Counts characters, not bytes: UTF-8 continuation bytes are skipped, so a two-byte "é" counts
    // as one. Text over 256 characters is dropped whole, not cut.
    std::size_t scalars = 0;
    for (unsigned char c : t->text)
      if ((c & 0xC0) != 0x80) ++scalars;
    if (!t->text.empty() && scalars <= 256) push(desktop::Text{t->text});
  }
  return out;
}

void InputRelay::key(const cm::Key& key, Outcome& out) {
  if (key.code.empty() || key.code.size() > 32) return;
  // An auto-repeat of the shortcut sets this as well, since it is checked before repeats are
  // sorted out.
  if (key.down && is_copy_shortcut(key.code, held_keys_)) out.copy_shortcut = true;
  auto it = std::find(held_keys_.begin(), held_keys_.end(), key.code);
  if (!key.down) {
    // A release, whatever the repeat flag says.
    if (it != held_keys_.end()) held_keys_.erase(it);
    push(desktop::Key{key.code, false});
    return;
  }
  if (key.repeat) {
    // An auto-repeat only of a key still held; one released meanwhile (by the cover, by the
    // rights) must not become a press nobody releases.
    if (it != held_keys_.end()) push(desktop::Key{key.code, true});
    return;
  }
  if (it == held_keys_.end()) held_keys_.push_back(key.code);
  push(desktop::Key{key.code, true});
}

void InputRelay::mouse_move(protocol::PointerMode mode, std::int32_t x, std::int32_t y,
                            const Display* display, Size enc) {
  if (!display) return;
  if (mode == protocol::PointerMode::Rel) {
    push(desktop::MouseRel{std::clamp(x, -10000, 10000), std::clamp(y, -10000, 10000)});
    return;
  }
  // An empty picture gives no scale, and the divisions below would be by zero.
  if (enc.width == 0 || enc.height == 0) return;
  const auto& d = *display;
  // 64-bit values keep the products of size and position below from overflowing.
  const std::int64_t w = d.info.width, h = d.info.height;
  const std::int64_t ex = std::clamp<std::int64_t>(x, 0, enc.width - 1);
  const std::int64_t ey = std::clamp<std::int64_t>(y, 0, enc.height - 1);
  // A display 3840 wide at x 1920, shown 1920 wide: x 960 gives 3840 * 960 / 1920 = 1920, plus the
  // origin 3840. The last column, 1919, gives 3838 and so 5758, still inside the display. The min
  // keeps the result there for other sizes too.
  const std::int64_t X = d.x + std::min(w * ex / enc.width, std::max<std::int64_t>(w - 1, 0));
  const std::int64_t Y = d.y + std::min(h * ey / enc.height, std::max<std::int64_t>(h - 1, 0));
  push(desktop::MouseAbs{static_cast<std::int32_t>(X), static_cast<std::int32_t>(Y)});
}

void InputRelay::release_all() {
  // The list is emptied as it is read, so a second call releases nothing twice.
  for (auto& k : std::exchange(held_keys_, {}))
    push(desktop::Key{std::move(k), false});
  for (auto b : std::exchange(held_buttons_, {}))
    push(desktop::Button{b, false});
}

void InputRelay::push(InputEvent e) {
  // Without a sink the event is dropped, though the record of held keys and buttons has already
  // changed.
  if (sink_) (void)sink_->push(std::move(e));
}

}  // namespace velmora::session
