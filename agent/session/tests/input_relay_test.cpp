// The input relay alone: rights, held keys and buttons, the pointer mapping and the idle stamp.
#include "agent/session/input_relay.hpp"

#include <gtest/gtest.h>

namespace velmora::session {
namespace {

using namespace std::chrono_literals;
namespace cm = protocol::control_message;
using protocol::ControlMessage;

struct Recorder : InputSink {
  // Shared, because the relay takes ownership of the sink and the test still has to read what was
  // pushed.
  std::shared_ptr<std::vector<InputEvent>> out = std::make_shared<std::vector<InputEvent>>();
  bool push(InputEvent e) override {
    out->push_back(std::move(e));
    return true;
  }
};

// Sets up a relay whose output can be read back. send() supplies the display and encoded size, so
// a test gives only the message and, where it matters, the right and the time.
struct Relay {
  Relay() {
    auto r = std::make_unique<Recorder>();
    // Taken before the move below, which leaves r empty.
    events = r->out;
    relay.set_sink(std::move(r));
  }
  InputRelay::Outcome send(ControlMessage m, bool allowed = true,
                           Clock::time_point at = Clock::time_point{}) {
    return relay.handle(m, allowed, &display, encoded, at);
  }
  // Hands over the recorded events and leaves the list empty, so each check sees only what came
  // after the previous one.
  std::vector<InputEvent> take() { return std::exchange(*events, {}); }

  // A 2560 x 1440 display right of another, encoded at 1920 x 1080.
  Display display{protocol::DisplayInfo{1, "d", 2560, 1440, false}, 1920, 0};
  Size encoded{1920, 1080};
  InputRelay relay;
  std::shared_ptr<std::vector<InputEvent>> events;
};

ControlMessage key(std::string code, bool down, bool repeat = false) {
  return ControlMessage{cm::Key{std::move(code), down, repeat}};
}

// Absolute positions are clamped to the encoded picture, scaled to the display, rounded down and
// moved by its origin. For x = 1919: 1919 * 2560 / 1920 = 2558.67, so 2558, plus 1920. Clamping
// comes before scaling, which is why y = 99999 becomes 1079 and then 1438, not 1439.
TEST(InputRelay, MapsThePointerOntoTheStreamedDisplay) {
  Relay r;
  struct Case {
    std::int32_t x, y;
    desktop::MouseAbs want;
  };
  for (const auto& c : std::vector<Case>{{0, 0, {1920, 0}},
                                         {960, 540, {1920 + 1280, 720}},
                                         {1919, 1079, {1920 + 2558, 1438}},
                                         {-50, 99999, {1920, 1438}}}) {
    r.send(ControlMessage{cm::MouseMove{protocol::PointerMode::Abs, c.x, c.y}});
    EXPECT_EQ(r.take(), (std::vector<InputEvent>{c.want})) << c.x << "," << c.y;
  }
  // Relative moves are neither scaled nor offset, only limited: 20000 becomes 10000 and -3 stays.
  r.send(ControlMessage{cm::MouseMove{protocol::PointerMode::Rel, 20000, -3}});
  EXPECT_EQ(r.take(), (std::vector<InputEvent>{desktop::MouseRel{10000, -3}}));
  // No display streamed: nothing.
  r.relay.handle(ControlMessage{cm::MouseMove{protocol::PointerMode::Abs, 1, 1}}, true, nullptr, {},
                 {});
  EXPECT_TRUE(r.take().empty());
}

// The relay remembers what is down so that release_all can let go of it.
TEST(InputRelay, HeldKeysAndButtonsAreReleasedOnce) {
  Relay r;
  r.send(key("ShiftLeft", true));
  r.send(key("KeyA", true, /*repeat=*/true));  // a repeat of a key not held: dropped
  r.send(ControlMessage{cm::MouseButton{protocol::PointerButton::Left, true}});
  // A repeat of a held key does not count as a second press: one release is expected below.
  r.send(key("ShiftLeft", true, /*repeat=*/true));
  (void)r.take();
  r.relay.release_all();
  EXPECT_EQ(r.take(),
            (std::vector<InputEvent>{desktop::Key{"ShiftLeft", false},
                                     desktop::Button{protocol::PointerButton::Left, false}}));
  // The first call also emptied the record of what is held, so a second has nothing to send.
  r.relay.release_all();
  EXPECT_TRUE(r.take().empty());
  // A release of a key not held still goes out.
  r.send(key("KeyB", false));
  EXPECT_EQ(r.take(), (std::vector<InputEvent>{desktop::Key{"KeyB", false}}));
}

// A viewer without the right still counts as active, so the stamp moves although the key is
// withheld.
TEST(InputRelay, WithoutTheRightNothingGoesOutButTheIdleStampMoves) {
  Relay r;
  // Differs from the zero time send() uses by default, so the stamp must come from this call.
  const Clock::time_point t{50s};
  r.send(key("KeyA", true), /*allowed=*/false, t);
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(r.relay.last_input(), t);
  // The key is not recorded as held, so no release will follow for a press that never went out.
  EXPECT_TRUE(r.relay.held_keys().empty());
}

// A shortcut is reported only for KeyC pressed while Control is down: KeyC alone and Control with
// KeyV do not count.
TEST(InputRelay, CopyShortcutsAndTextLimits) {
  Relay r;
  EXPECT_FALSE(r.send(key("KeyC", true)).copy_shortcut);
  r.send(key("KeyC", false));
  r.send(key("ControlLeft", true));
  EXPECT_TRUE(r.send(key("KeyC", true)).copy_shortcut);
  EXPECT_FALSE(r.send(key("KeyV", true)).copy_shortcut);
  (void)r.take();
  // Key codes and texts that are empty or too long are dropped whole, not cut: a code of 33
  // characters and a text of 257 send nothing.
  r.send(key("", true));
  r.send(key(std::string(33, 'K'), true));
  r.send(ControlMessage{cm::Text{""}});
  r.send(ControlMessage{cm::Text{std::string(257, 'x')}});
  EXPECT_TRUE(r.take().empty());
  std::string max;
  // Each é takes two bytes, so this text passes only if the limit of 256 counts characters rather
  // than bytes.
  for (int i = 0; i < 256; ++i)
    max += "\xc3\xa9";  // 256 scalars in 512 bytes
  r.send(ControlMessage{cm::Text{max}});
  // Unlike long text, an excessive wheel step is still sent, limited to 1000 in either direction.
  r.send(ControlMessage{cm::Wheel{-5000, 5000}});
  EXPECT_EQ(r.take(), (std::vector<InputEvent>{desktop::Text{max}, desktop::Wheel{-1000, 1000}}));
}

}  // namespace
}  // namespace velmora::session
