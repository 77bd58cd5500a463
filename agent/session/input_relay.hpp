// The viewer's input on its way to the input thread: the right to send it, the keys and buttons
// held (all released at once when the right goes, the cover comes or the session ends), the
// pointer mapped from the encoded picture onto the streamed display, and the time of the last
// input for the idle limit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/session/facilities.hpp"
#include "base/clock.hpp"
#include "protocol/control.hpp"

namespace velmora::session {

// Whether a control message is one of the five input messages.
bool is_input_message(const protocol::ControlMessage& msg);

class InputRelay {
 public:
  InputRelay() = default;
  explicit InputRelay(Clock::time_point now) : last_input_(now) {}

  // The input thread's end; none: input goes nowhere.
  void set_sink(std::unique_ptr<InputSink> sink) { sink_ = std::move(sink); }
  void close() { sink_.reset(); }

  struct Outcome {
    bool copy_shortcut = false;  // a copy key pressed with Control or Meta held
  };
  // One input message (see is_input_message) at `now`: stamps the idle time, and when `allowed`
  // hands it on, an absolute position mapped from `encoded` onto `display` (none: dropped).
  Outcome handle(const protocol::ControlMessage& msg, bool allowed, const Display* display,
                 Size encoded, Clock::time_point now);
  // Releases every held key and button.
  void release_all();

  // The time of the last input message, or of the last stamp.
  Clock::time_point last_input() const { return last_input_; }
  void stamp(Clock::time_point now) { last_input_ = now; }

  const std::vector<std::string>& held_keys() const { return held_keys_; }

 private:
  void key(const protocol::control_message::Key& key, Outcome& out);
  void mouse_move(protocol::PointerMode mode, std::int32_t x, std::int32_t y,
                  const Display* display, Size encoded);
  void push(InputEvent e);

  std::unique_ptr<InputSink> sink_;
  Clock::time_point last_input_;
  std::vector<std::string> held_keys_;
  std::vector<protocol::PointerButton> held_buttons_;
};

}  // namespace velmora::session
