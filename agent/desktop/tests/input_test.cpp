#include "agent/desktop/input.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/desktop/src/spare_keys.hpp"
#include "agent/desktop/tests/x_fixture.hpp"
#include "protocol/keymap.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using protocol::PointerButton;
using testing::eventually;

struct Seen {
  std::uint8_t type;  // XCB_KEY_PRESS ... XCB_MOTION_NOTIFY
  std::uint8_t detail;
  std::uint32_t keysym;  // for key presses, read as an Xlib client reads it
  std::int16_t x, y;
};

// A client with a focused window that records the key, button and motion events it receives,
// translating keycodes with the keyboard mapping it refreshes on MappingNotify. A busy one
// (`lag`) reads its events that long after they arrive.
class Recorder {
 public:
  explicit Recorder(const std::string& display, std::chrono::milliseconds lag = {})
      : c_(xcb_connect(display.c_str(), nullptr)), lag_(lag) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    std::uint32_t values[] = {s->white_pixel,
                              XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                  XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                  XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, 0, 0, 600, 400, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, win_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, win_, XCB_CURRENT_TIME);
    load_mapping();
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] { loop(); });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }

  std::vector<Seen> take() {
    std::lock_guard lock(m_);
    return std::exchange(seen_, {});
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return seen_.size();
  }

 private:
  void load_mapping() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_ = setup->min_keycode;
    auto* r = xcb_get_keyboard_mapping_reply(
        c_,
        xcb_get_keyboard_mapping(c_, min_,
                                 static_cast<std::uint8_t>(setup->max_keycode - min_ + 1)),
        nullptr);
    per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(r);
    map_.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(r));
    free(r);
  }

  void loop() {
    while (!stop_) {
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      if (poll(&p, 1, 10) > 0 && lag_ > lag_.zero()) std::this_thread::sleep_for(lag_);
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        handle(e);
        free(e);
      }
    }
  }

  void handle(xcb_generic_event_t* e) {
    const std::uint8_t type = e->response_type & 0x7F;
    if (type == XCB_MAPPING_NOTIFY) {
      load_mapping();
      return;
    }
    Seen s{type, 0, 0, 0, 0};
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      s.detail = k->detail;
      std::size_t col = (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
      std::size_t i = static_cast<std::size_t>(k->detail - min_) * per_;
      s.keysym = map_[i + col] ? map_[i + col] : map_[i];
    } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      s.detail = b->detail;
    } else if (type == XCB_MOTION_NOTIFY) {
      auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
      s.x = m->root_x;
      s.y = m->root_y;
    } else {
      return;
    }
    std::lock_guard lock(m_);
    seen_.push_back(s);
  }

  xcb_connection_t* c_;
  std::chrono::milliseconds lag_;
  xcb_window_t win_;
  std::uint8_t min_ = 8, per_ = 1;
  std::vector<xcb_keysym_t> map_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Whether any key is down on the server, and the pointer's button mask.
std::pair<bool, std::uint16_t> server_held(const std::string& display) {
  testing::Client x(display);
  auto* keys = xcb_query_keymap_reply(x.c(), xcb_query_keymap(x.c()), nullptr);
  bool any = false;
  for (std::uint8_t b : keys->keys)
    any = any || b != 0;
  free(keys);
  auto* p = xcb_query_pointer_reply(x.c(), xcb_query_pointer(x.c(), x.root()), nullptr);
  std::uint16_t mask = p->mask & 0xFF00;
  free(p);
  return {any, mask};
}

std::string decode(const std::vector<Seen>& seen) {
  std::u32string out;
  for (const Seen& s : seen) {
    if (s.type != XCB_KEY_PRESS) continue;
    if (s.keysym == 0xFFE1) continue;  // Shift_L
    if (s.keysym == 0xFF0D)
      out.push_back(U'\n');
    else
      out.push_back(static_cast<char32_t>(s.keysym & 0xFFFFFF));
  }
  std::string utf8;
  for (char32_t c : out) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return utf8;
}

class InputTest : public ::testing::Test {
 protected:
  testing::Xvfb server_;
  Recorder rec_{server_.display()};
  Injector inj_ = std::move(Injector::open(server_.display()).value());
};

TEST_F(InputTest, EveryKeyOfTheMapArrivesWithItsKeycode) {
  // Extended keys as evdev codes; the plain rows keep their scan code as evdev code.
  const std::map<std::uint16_t, int> extended = {
      {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102},
      {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
      {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127}};
  ASSERT_TRUE(inj_.inject(MouseAbs{100, 100}));
  for (const protocol::KeyMapping& m : protocol::key_map()) {
    int evdev = m.scan.extended ? extended.at(m.scan.code) : m.scan.code;
    EXPECT_EQ(inj_.keycode(m.name), evdev + 8) << m.name;
    ASSERT_TRUE(inj_.inject(Key{std::string(m.name), true}));
    ASSERT_TRUE(inj_.inject(Key{std::string(m.name), false}));
    // The pointer's motion may come first: only the keys count.
    std::vector<Seen> seen;
    ASSERT_TRUE(eventually([&] {
      auto more = rec_.take();
      std::erase_if(more, [](const Seen& s) { return s.type == XCB_MOTION_NOTIFY; });
      seen.insert(seen.end(), more.begin(), more.end());
      return seen.size() >= 2;
    })) << m.name;
    ASSERT_EQ(seen.size(), 2u) << m.name;
    EXPECT_EQ(seen[0].type, XCB_KEY_PRESS) << m.name;
    EXPECT_EQ(seen[0].detail, evdev + 8) << m.name;
    EXPECT_EQ(seen[1].type, XCB_KEY_RELEASE) << m.name;
  }
  EXPECT_FALSE(inj_.keycode("F13"));
  EXPECT_TRUE(inj_.inject(Key{"F13", true}));  // no mapping: nothing injected, no failure
  EXPECT_FALSE(server_held(server_.display()).first);
}

TEST_F(InputTest, TextTypesLayoutAndOtherCharacters) {
  ASSERT_TRUE(inj_.inject(MouseAbs{100, 100}));
  const std::string text = "Hello, 세계! 한글 입력 ~ Ünïcode\nend";
  // The whole text, read as the client read it at the time of each press.
  ASSERT_TRUE(inj_.inject(Text{text}));
  std::vector<Seen> all;
  ASSERT_TRUE(eventually([&] {
    auto more = rec_.take();
    all.insert(all.end(), more.begin(), more.end());
    return decode(all).size() >= text.size();
  }));
  EXPECT_EQ(decode(all), text);
  EXPECT_FALSE(server_held(server_.display()).first);

  // Another program changes the layout: the next text follows it.
  ASSERT_EQ(testing::run({"xmodmap", "-e", "keycode 38 = b B"}, server_.env()).status, 0);
  ASSERT_TRUE(eventually([&] {
    rec_.take();
    return true;
  }));
  std::this_thread::sleep_for(50ms);
  rec_.take();
  ASSERT_TRUE(inj_.inject(Text{"aAb"}));
  all.clear();
  ASSERT_TRUE(eventually([&] {
    auto more = rec_.take();
    all.insert(all.end(), more.begin(), more.end());
    return decode(all).size() >= 3;
  }));
  EXPECT_EQ(decode(all), "aAb");
}

TEST_F(InputTest, ButtonsWheelAndPointerPosition) {
  ASSERT_TRUE(inj_.inject(MouseAbs{120, 80}));
  EXPECT_EQ(inj_.pointer_position().value(), (PointerPos{120, 80}));
  ASSERT_TRUE(inj_.inject(MouseRel{-20, 15}));
  EXPECT_EQ(inj_.pointer_position().value(), (PointerPos{100, 95}));
  ASSERT_TRUE(inj_.inject(MouseRel{-5000, 5000}));  // stays on the screen
  EXPECT_EQ(inj_.pointer_position().value(), (PointerPos{0, 799}));
  ASSERT_TRUE(inj_.inject(MouseAbs{300, 200}));
  for (PointerButton b : {PointerButton::Left, PointerButton::Middle, PointerButton::Right,
                          PointerButton::Back, PointerButton::Forward}) {
    ASSERT_TRUE(inj_.inject(Button{b, true}));
    ASSERT_TRUE(inj_.inject(Button{b, false}));
  }
  ASSERT_TRUE(inj_.inject(Wheel{0, 2}));
  ASSERT_TRUE(inj_.inject(Wheel{0, -1}));
  ASSERT_TRUE(inj_.inject(Wheel{3, 0}));
  ASSERT_TRUE(inj_.inject(Wheel{-1, 1}));
  ASSERT_TRUE(inj_.inject(CancelTouch{}));
  const std::vector<std::uint8_t> want = {1, 1, 2, 2, 3, 3, 8, 8, 9, 9, 5, 5, 5,
                                          5, 4, 4, 7, 7, 7, 7, 7, 7, 5, 5, 6, 6};
  std::vector<Seen> all;
  auto presses = [&] {
    std::vector<std::uint8_t> d;
    for (const Seen& s : all)
      if (s.type == XCB_BUTTON_PRESS || s.type == XCB_BUTTON_RELEASE) d.push_back(s.detail);
    return d;
  };
  ASSERT_TRUE(eventually([&] {
    auto more = rec_.take();
    all.insert(all.end(), more.begin(), more.end());
    return presses().size() >= want.size();
  }));
  EXPECT_EQ(presses(), want);
  const auto motion = std::ranges::find_if(
      all, [](const Seen& s) { return s.type == XCB_MOTION_NOTIFY && s.x == 300 && s.y == 200; });
  EXPECT_NE(motion, all.end());
}

// The two ends a session keeps of its input thread.
struct InputThread {
  runtime::Sender<InputEvent> events;
  runtime::Receiver<PointerPos> positions;  // closed when the thread ends
};

InputThread start_thread(bool dry_run, std::string display = {}) {
  runtime::Channel<PointerPos> positions(8);
  auto events = start_input_thread(std::move(positions.sender), dry_run, std::move(display));
  return {std::move(events), std::move(positions.receiver)};
}

// Reads positions until `n` have come or the queue closed.
std::vector<PointerPos> positions(runtime::Receiver<PointerPos>& rx, std::size_t n,
                                  bool* closed = nullptr) {
  std::vector<PointerPos> out;
  eventually([&] {
    for (;;) {
      auto p = rx.try_recv();
      if (p) {
        out.push_back(*p);
        continue;
      }
      if (p.error() == runtime::RecvError::Closed) {
        if (closed) *closed = true;
        return true;
      }
      return out.size() >= n;
    }
  });
  return out;
}

TEST_F(InputTest, TheThreadReleasesWhatIsHeldWhenItsQueueCloses) {
  InputThread t = start_thread(false, server_.display());
  ASSERT_TRUE(t.events.try_send(MouseAbs{50, 60}));
  ASSERT_TRUE(t.events.try_send(Key{"ShiftLeft", true}));
  ASSERT_TRUE(t.events.try_send(Key{"KeyA", true}));
  ASSERT_TRUE(t.events.try_send(Button{PointerButton::Left, true}));
  std::vector<PointerPos> seen = positions(t.positions, 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (PointerPos{50, 60}));
  ASSERT_TRUE(eventually([&] {
    auto [keys, buttons] = server_held(server_.display());
    return keys && buttons != 0;
  }));
  // The local user moves the pointer: the thread reports it without any event.
  ASSERT_TRUE(inj_.inject(MouseAbs{70, 80}));
  seen = positions(t.positions, 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (PointerPos{70, 80}));

  t.events = {};  // the session ends
  bool closed = false;
  positions(t.positions, 1000, &closed);
  EXPECT_TRUE(closed);
  auto [keys, buttons] = server_held(server_.display());
  EXPECT_FALSE(keys);
  EXPECT_EQ(buttons, 0);
}

// `n` Hangul syllables, none of them twice in a row.
std::string hangul(std::size_t n) {
  std::u32string cps;
  for (std::size_t i = 0; i < n; ++i)
    cps.push_back(static_cast<char32_t>(0xAC00 + (i * 37) % 11172));
  std::string out;
  for (char32_t c : cps) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

TEST_F(InputTest, ALongTextOutsideTheLayoutLetsPointerMovesPassAndKeysFollowIt) {
  InputThread t = start_thread(false, server_.display());
  const std::string text = hangul(48);
  ASSERT_TRUE(t.events.try_send(MouseAbs{10, 10}));
  ASSERT_TRUE(t.events.try_send(Text{text}));
  ASSERT_TRUE(t.events.try_send(MouseAbs{300, 200}));
  ASSERT_TRUE(t.events.try_send(Key{"KeyB", true}));
  ASSERT_TRUE(t.events.try_send(Key{"KeyB", false}));
  std::vector<Seen> all;
  ASSERT_TRUE(eventually([&] {
    auto more = rec_.take();
    all.insert(all.end(), more.begin(), more.end());
    return decode(all).size() >= text.size() + 1;
  }));
  EXPECT_EQ(decode(all), text + "b");
  auto last_press = [&](std::uint32_t keysym_min) {
    std::ptrdiff_t at = -1;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].type == XCB_KEY_PRESS && all[i].keysym >= keysym_min) at = std::ptrdiff_t(i);
    return at;
  };
  const auto move = std::ranges::find_if(
      all, [](const Seen& s) { return s.type == XCB_MOTION_NOTIFY && s.x == 300 && s.y == 200; });
  ASSERT_NE(move, all.end());
  // The move came before the end of the text; the key after it, as it was sent.
  EXPECT_LT(move - all.begin(), last_press(0x1000000));
  EXPECT_EQ(all[static_cast<std::size_t>(last_press(0))].keysym, 'b');
  // Once typed, the spare keycodes hold nothing again.
  t.events = {};
  bool closed = false;
  positions(t.positions, 1000, &closed);
  ASSERT_TRUE(closed);
  testing::Client x(server_.display());
  auto* map =
      xcb_get_keyboard_mapping_reply(x.c(), xcb_get_keyboard_mapping(x.c(), 8, 248), nullptr);
  ASSERT_NE(map, nullptr);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  const int n = xcb_get_keyboard_mapping_keysyms_length(map);
  EXPECT_EQ(std::count_if(syms, syms + n,
                          [](xcb_keysym_t k) { return k >= 0x100AC00 && k <= 0x100D7A3; }),
            0);
  free(map);
}

// A program busy for 100 ms before it reads each lot of its key events looks the keycodes up in
// the mapping of that later moment: every character still comes out right, though the text
// needs more spare keycodes than there are.
TEST(InputBusyClient, ReadingLateGetsEveryCharacterOfATextBeyondTheSpares) {
  testing::Xvfb server;
  Recorder rec(server.display(), 100ms);
  auto inj = Injector::open(server.display());
  ASSERT_TRUE(inj) << inj.error().full();
  const std::string text = hangul(40);
  ASSERT_TRUE(inj->inject(Text{text}));
  std::vector<Seen> all;
  ASSERT_TRUE(eventually([&] {
    auto more = rec.take();
    all.insert(all.end(), more.begin(), more.end());
    return std::ranges::count(all, std::uint8_t{XCB_KEY_PRESS}, &Seen::type) >= 40;
  }));
  EXPECT_EQ(decode(all), text);
}

// The injector's waits run on its clock: on a clock moved by hand a text beyond the spares is
// typed at once, each wait the whole hold of a binding, and the spares are unbound at the end.
TEST(InputBusyClient, WaitsForTheHoldOfTheSparesOnTheInjectorsClock) {
  testing::Xvfb server;
  auto clock = std::make_shared<ManualClock>();
  auto inj = Injector::open(server.display(), clock);
  ASSERT_TRUE(inj) << inj.error().full();
  ASSERT_TRUE(inj->inject(Text{hangul(40)}));
  const auto sleeps = clock->sleeps();
  EXPECT_GE(sleeps.size(), 2u);  // at least one batch after the first, and the unbinding
  for (auto d : sleeps)
    EXPECT_EQ(d, SpareKeys::kHold);
  testing::Client x(server.display());
  auto* map =
      xcb_get_keyboard_mapping_reply(x.c(), xcb_get_keyboard_mapping(x.c(), 8, 248), nullptr);
  ASSERT_NE(map, nullptr);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  EXPECT_EQ(std::count_if(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map),
                          [](xcb_keysym_t k) { return k >= 0x100AC00 && k <= 0x100D7A3; }),
            0);
  free(map);
}

TEST(InputDryRun, PublishesTheSimulatedPositionAndInjectsNothing) {
  InputThread t = start_thread(true);
  ASSERT_TRUE(t.events.try_send(MouseAbs{100, 50}));
  ASSERT_TRUE(t.events.try_send(MouseRel{-10, 5}));
  ASSERT_TRUE(t.events.try_send(Key{"KeyA", true}));
  std::vector<PointerPos> seen = positions(t.positions, 2);
  EXPECT_EQ(seen, (std::vector<PointerPos>{{100, 50}, {90, 55}}));
  t.events = {};
  bool closed = false;
  positions(t.positions, 1000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(dry_run_text(Button{PointerButton::Back, false}), "dry-input: mouse_button Back up");
  EXPECT_EQ(dry_run_text(Wheel{3, -1}), "dry-input: wheel dx=3 dy=-1");
  EXPECT_EQ(dry_run_text(CancelTouch{}), "dry-input: cancel touch");
}

TEST(InputDryRun, PublishesTheStartPositionOnceWithoutEvents) {
  InputThread t = start_thread(true);
  std::vector<PointerPos> seen = positions(t.positions, 1);
  EXPECT_EQ(seen, (std::vector<PointerPos>{{0, 0}}));
  std::this_thread::sleep_for(150ms);  // several waits of the thread without events
  auto more = t.positions.try_recv();
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error(), runtime::RecvError::Empty);
}

}  // namespace
}  // namespace velmora::desktop
