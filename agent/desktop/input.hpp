// Input injection: the viewer's mouse and keyboard as real input on the local X display.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/control.hpp"
#include "runtime/channel.hpp"

namespace velmora::desktop {

struct MouseAbs {
  std::int32_t x = 0, y = 0;  // root-window pixels
  friend bool operator==(const MouseAbs&, const MouseAbs&) = default;
};
struct MouseRel {
  std::int32_t dx = 0, dy = 0;
  friend bool operator==(const MouseRel&, const MouseRel&) = default;
};
struct Button {
  protocol::PointerButton button = protocol::PointerButton::Left;
  bool down = false;
  friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
  std::int32_t dx = 0, dy = 0;  // whole notches; dy > 0 scrolls down, dx > 0 right
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  std::string code;  // KeyboardEvent.code
  bool down = false;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct CancelTouch {
  friend bool operator==(const CancelTouch&, const CancelTouch&) = default;
};

using InputEvent = std::variant<MouseAbs, MouseRel, Button, Wheel, Key, Text, CancelTouch>;

struct PointerPos {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const PointerPos&, const PointerPos&) = default;
};

// The "dry-input: ..." line of an event.
std::string dry_run_text(const InputEvent& e);

// Injects input with XTest on an X connection of its own. It remembers the keys and buttons it
// holds down and releases them when it is destroyed. Use from one thread.
class Injector {
 public:
  // `display` empty: the environment's DISPLAY. `clock` times the spare keycodes' bindings and the
  // waits of inject(); the real clock when null.
  static Result<Injector> open(const std::string& display = {},
                               std::shared_ptr<Clock> clock = nullptr);
  Injector(Injector&&) noexcept;
  Injector& operator=(Injector&&) noexcept;
  ~Injector();

  // A text is typed in batches: characters outside the layout go to spare keycodes, each bound
  // for at least 2 s after its last press (a busy client reads the binding late), every spare
  // used before one is rebound. inject() types all of it, waiting between batches.
  Status inject(const InputEvent& e);
  // The same without waiting: types the first batch; the caller calls type_more() once
  // text_due() has come, until text_due() is none (the spares are then unbound again).
  Status start_text(std::string_view text);
  bool text_pending() const;  // characters still to type
  std::optional<Clock::time_point> text_due() const;
  Status type_more();
  Result<PointerPos> pointer_position();
  // Releases every key and button this injector holds down.
  void release_held();

  // The X keycode a key name resolved to at start; nothing for names without a mapping.
  std::optional<std::uint8_t> keycode(std::string_view code) const;

 private:
  struct State;
  explicit Injector(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Starts the thread "input" (detached) and returns its event sender (unbounded). It injects the
// events until every sender is gone, then releases what is still held down and drops
// `positions`, on which it offers the pointer's position (without waiting) whenever it moved.
// With dry_run set, events are only logged on the local target.
runtime::Sender<InputEvent> start_input_thread(runtime::Sender<PointerPos> positions, bool dry_run,
                                               std::string display = {});

}  // namespace velmora::desktop
