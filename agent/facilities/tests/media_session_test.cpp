// The session with the real screen, input, clipboard and sound, end to end with an aiortc viewer
// that decodes what it receives: an Xvfb of the test's own with a known picture, a PulseAudio
// server of its own playing a tone, and an X client that records what the viewer's input does.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "agent/audio/tests/pulse_server.hpp"
#include "agent/desktop/tests/x_fixture.hpp"
#include "agent/facilities/facilities.hpp"
#include "agent/session/testing/harness.hpp"
#include "protocol/proof.hpp"

namespace velmora::session::testing {
namespace {

namespace dt = desktop::testing;

// Facilities on the given X display, sessions on the real clock.
AgentOptions media_options(const std::string& x_display, state::StateFlags flags) {
  AgentOptions o;
  facilities::add_media_facilities(o.facilities, x_display);
  o.flags = flags;
  o.manual_clock = false;
  return o;
}

// The viewer's decoding so far, with the colours at `points` of its latest picture.
json stats(Peer& v, const json& points = json::array()) {
  const std::size_t from = v.count();
  v.send({{"cmd", "stats"}, {"points", points}});
  auto e = v.wait_event("stats", from);
  return e ? *e : json::object();
}

// Polls the viewer until `ok` holds of its stats (bounded).
std::optional<json> stats_until(Peer& v, const std::function<bool(const json&)>& ok,
                                const json& points = json::array(),
                                std::chrono::milliseconds limit = 20s) {
  std::optional<json> last;
  eventually(
      [&] {
        last = stats(v, points);
        return ok(*last);
      },
      limit);
  if (last && ok(*last)) return last;
  ADD_FAILURE() << "viewer stats: " << (last ? last->dump() : "none");
  return std::nullopt;
}

bool near(const json& colour, std::array<int, 3> want, int tolerance = 24) {
  if (!colour.is_array() || colour.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs(colour[i].get<int>() - want[i]) > tolerance) return false;
  return true;
}

// Waits until the aiortc viewer has decoded pictures of width x height with the colours `want` at
// `points`, and sound; the sound's pitch is 440 Hz.
void expect_picture_and_tone(Peer& v, const json& points,
                             const std::vector<std::array<int, 3>>& want, int width, int height) {
  auto seen = stats_until(
      v,
      [&](const json& s) {
        if (s.value("sounding_frames", 0) < 50 || !s.contains("colours")) return false;
        for (std::size_t i = 0; i < want.size(); ++i)
          if (!near(s["colours"][i], want[i])) return false;
        return true;
      },
      points);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["width"], width);
  EXPECT_EQ((*seen)["height"], height);
  EXPECT_NEAR((*seen)["pitch"].get<double>(), 440.0, 3.0);
}

TEST(MediaSession, TestPatternAndTestToneReachTheViewerDecoded) {
  Agent agent(media_options("", {.test_pattern = true, .audio_test = true}));
  auto v = admit(agent, "tp-1");
  auto info = v->wait_msg("session_info");
  ASSERT_TRUE(info);
  // The pattern's gradient away from its moving bar: red grows to the right, green downwards.
  expect_picture_and_tone(*v, {{0, 0}, {1279, 100}}, {{0, 0, 96}, {254, 35, 96}}, 1280, 720);

  // The bar, 160 pixels wide in the band below the middle, moves from picture to picture.
  json band = json::array();
  for (int x = 0; x < 1280; x += 8)
    band.push_back({x, 370});
  auto bar_at = [&](const json& s) -> std::optional<std::pair<int, int>> {
    std::optional<std::pair<int, int>> span;
    for (std::size_t i = 0; i < s["colours"].size(); ++i) {
      if (!near(s["colours"][i], {255, 80, 40})) continue;
      const int x = static_cast<int>(i) * 8;
      span = span ? std::pair{span->first, x} : std::pair{x, x};
    }
    return span;
  };
  auto first = stats_until(
      *v, [&](const json& s) { return bar_at(s).has_value(); }, band);
  ASSERT_TRUE(first);
  const auto from = *bar_at(*first);
  EXPECT_NEAR(from.second - from.first, 160 - 8, 16);
  EXPECT_TRUE(stats_until(
      *v,
      [&](const json& s) {
        auto now = bar_at(s);
        return now && now->first != from.first;
      },
      band));
}

constexpr std::array<int, 3> kRoot{0x20, 0x40, 0x60};
constexpr std::array<int, 3> kRed{0xC8, 0x1E, 0x3C};
constexpr std::array<int, 3> kGreen{0x28, 0xB4, 0x50};
constexpr std::uint32_t kGreenRgb = 0x28B450;

// A window of one colour that records the button and key presses it gets.
struct Target {
  dt::Client client;
  xcb_window_t win;
  Target(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb)
      : client(display),
        win(client.window(x, y, w, h, true,
                          XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                              XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE)) {
    client.map(win);
    paint(rgb);
  }
  void paint(std::uint32_t rgb) {
    xcb_change_window_attributes(client.c(), win, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(client.c(), 0, win, 0, 0, 0, 0);
    client.sync();
  }
  // (response type, detail) of the events received so far.
  std::vector<std::pair<int, int>> events() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(client.c())) {
      const int type = e->response_type & 0x7f;
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_KEY_PRESS ||
          type == XCB_KEY_RELEASE)
        seen.emplace_back(type, reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
      free(e);
    }
    return seen;
  }
  std::pair<int, int> pointer() {
    auto* r =
        xcb_query_pointer_reply(client.c(), xcb_query_pointer(client.c(), client.root()), nullptr);
    std::pair<int, int> at{r ? r->root_x : -1, r ? r->root_y : -1};
    free(r);
    return at;
  }
  std::vector<std::pair<int, int>> seen;
};

// One Xvfb and one sound server for the tests below.
class XSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new dt::Xvfb();
    dir_ = new velmora::testing::TempDir("velmora-media");
    auto server =
        audio::testing::PulseServer::start(dir_->path() / "run", {{"main", "float32le", 48000, 2}});
    if (server) pulse_ = server->release();
  }
  static void TearDownTestSuite() {
    delete pulse_;
    delete dir_;
    delete x_;
  }
  void SetUp() override {
    if (!pulse_) GTEST_SKIP() << "no PulseAudio server here";
  }

  // What the screen and the speakers show: the root in one colour, a red window on it at
  // (100, 100)-(400, 300), and 8 s of 440 Hz playing.
  struct Scene {
    Target window{display(), 100, 100, 300, 200, 0xC81E3C};
    std::optional<audio::testing::Child> player;
    bool ready = false;
    Scene() {
      if (dt::run({"xsetroot", "-solid", "#204060"}, env()).status != 0) return;
      const auto wav = dir_->path() / "tone.wav";
      audio::testing::write_tone_wav(wav, 440, 0.5, 8.0, 48000, 2);
      auto played = pulse_->play(wav, "main");
      if (!played) return;
      player.emplace(std::move(*played));
      ready = true;
    }
  };

  static std::map<std::string, std::string> env() { return x_->env(); }
  static std::string display() { return x_->display(); }

  static dt::Xvfb* x_;
  static velmora::testing::TempDir* dir_;
  static audio::testing::PulseServer* pulse_;
};
dt::Xvfb* XSession::x_ = nullptr;
velmora::testing::TempDir* XSession::dir_ = nullptr;
audio::testing::PulseServer* XSession::pulse_ = nullptr;

TEST_F(XSession, TheViewerSeesTheScreenAndHearsTheSound) {
  Scene scene;
  ASSERT_TRUE(scene.ready);

  Agent agent(media_options(display(), {}));
  auto v = admit(agent, "x-1");
  auto info = v->wait_msg("session_info");
  ASSERT_TRUE(info);
  const json points = {{250, 200}, {900, 600}};
  expect_picture_and_tone(*v, points, {kRed, kRoot}, 1280, 800);

  // A change on the screen reaches the viewer too.
  scene.window.paint(kGreenRgb);
  EXPECT_TRUE(stats_until(
      *v, [](const json& s) { return s.contains("colours") && near(s["colours"][0], kGreen); },
      points));
}

// The browser users have: admitted by a password whose proof WebCrypto computes, it decodes the
// H.264 screen (a canvas drawn from its <video> element shows the colours on the X screen) and
// receives the Opus sound.
TEST_F(XSession, ChromiumIsAdmittedByPasswordAndSeesTheScreen) {
  Scene scene;
  ASSERT_TRUE(scene.ready);

  Agent agent(media_options(display(), {}));
  auto v = admit(agent, "chromium-1", {"/usr/bin/python3", peer_script("chromium_viewer.py")});
  ASSERT_TRUE(v->wait_msg("session_info"));
  // Pointer positions may come any time after admission.
  auto order = types(v->messages());
  std::erase(order, "cursor_pos");
  EXPECT_EQ(order, (std::vector<std::string>{"hello", "auth_challenge", "auth_result",
                                             "permissions", "session_info", "cursor_shape"}));
  EXPECT_EQ(agent.audits().of("auth_ok").at(0)["method"], "password");
  const json points = {{250, 200}, {900, 600}};
  auto first = stats_until(
      *v,
      [](const json& s) {
        return s.value("video_frames", 0) >= 1 && s.value("audio_packets", 0) > 20 &&
               s.contains("colours") && near(s["colours"][0], kRed);
      },
      points);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["width"], 1280);
  EXPECT_EQ((*first)["height"], 800);
  EXPECT_TRUE(near((*first)["colours"][1], kRoot)) << first->dump();

  scene.window.paint(kGreenRgb);
  const int frames = (*first)["video_frames"];
  EXPECT_TRUE(stats_until(
      *v,
      [&](const json& s) {
        return s.value("video_frames", 0) > frames && s.contains("colours") &&
               near(s["colours"][0], kGreen);
      },
      points));
}

TEST_F(XSession, AKeyframeRequestOnAStillScreenBringsAPicture) {
  Agent agent(media_options(display(), {}));
  auto v = admit(agent, "x-pli");
  ASSERT_TRUE(stats_until(*v, [](const json& s) { return s.value("video_frames", 0) >= 1; }));
  // A still screen is encoded a few times and then not at all.
  int still = -1;
  ASSERT_TRUE(eventually([&] {
    const int before = stats(*v).value("video_frames", 0);
    std::this_thread::sleep_for(600ms);
    still = stats(*v).value("video_frames", 0);
    return still == before;
  }));
  v->send({{"cmd", "pli"}});
  auto pli = v->wait_event("pli");
  ASSERT_TRUE(pli);
  ASSERT_GE((*pli)["sent"].get<int>(), 1);
  EXPECT_TRUE(stats_until(
      *v, [&](const json& s) { return s.value("video_frames", 0) > still; }, json::array(), 5s));
}

TEST_F(XSession, PointerKeysAndTheCursorShapeAndPosition) {
  Target target(display(), 200, 150, 400, 300, 0x808080);
  Agent agent(media_options(display(), {}));
  auto v = admit(agent, "x-2");

  // The default pointer picture: a 12 x 18 PNG named by its SHA-256.
  auto shape = v->wait_msg("cursor_shape");
  ASSERT_TRUE(shape);
  EXPECT_EQ((*shape)["width"], 12);
  EXPECT_EQ((*shape)["height"], 18);
  auto png = protocol::base64_decode((*shape)["png"].get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  EXPECT_EQ((*shape)["hash"], sha256_hex(*png));

  // The encoded picture is the screen's size, so positions map one to one.
  send(*v, {{"type", "mouse_move"}, {"mode", "abs"}, {"x", 300}, {"y", 250}});
  EXPECT_TRUE(eventually([&] { return target.pointer() == std::pair{300, 250}; }));
  EXPECT_TRUE(v->wait([](const json& e) {
    return e.value("ev", "") == "msg" && e["msg"].value("type", "") == "cursor_pos" &&
           e["msg"]["x"] == 300 && e["msg"]["y"] == 250 && e["msg"]["visible"] == true;
  }));
  send(*v, {{"type", "mouse_move"}, {"mode", "rel"}, {"x", 10}, {"y", -20}});
  EXPECT_TRUE(eventually([&] { return target.pointer() == std::pair{310, 230}; }));

  send(*v, {{"type", "mouse_button"}, {"button", "left"}, {"down", true}});
  send(*v, {{"type", "mouse_button"}, {"button", "left"}, {"down", false}});
  send(*v, {{"type", "wheel"}, {"dx", 0}, {"dy", 1}});
  // KeyA and Enter: evdev 30 and 28, X keycodes 38 and 36.
  for (const char* code : {"KeyA", "Enter"}) {
    send(*v, {{"type", "key"}, {"code", code}, {"down", true}, {"repeat", false}});
    send(*v, {{"type", "key"}, {"code", code}, {"down", false}, {"repeat", false}});
  }
  const std::vector<std::pair<int, int>> want = {{XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1},
                                                 {XCB_BUTTON_PRESS, 5}, {XCB_BUTTON_RELEASE, 5},
                                                 {XCB_KEY_PRESS, 38},   {XCB_KEY_RELEASE, 38},
                                                 {XCB_KEY_PRESS, 36},   {XCB_KEY_RELEASE, 36}};
  EXPECT_TRUE(eventually([&] { return target.events().size() >= want.size(); }));
  EXPECT_EQ(target.events(), want);

  // A key the viewer still holds when the session ends is let go on the X server.
  send(*v, {{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}, {"repeat", false}});
  EXPECT_TRUE(eventually([&] { return target.events().size() > want.size(); }));
  send(*v, {{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent.wait_bye("x-2"));
  EXPECT_TRUE(eventually([&] {
    auto ev = target.events();
    return ev.back() == std::pair<int, int>{XCB_KEY_RELEASE, 50};
  }));
}

TEST_F(XSession, TheClipboardGoesBothWaysAndStaysAfterTheSession) {
  Agent agent(media_options(display(), {}));
  {
    auto v = admit(agent, "x-3");
    send(*v, {{"type", "clipboard_text"},
              {"text", "붙여넣기 from the viewer"},
              {"html", "<b>붙여넣기</b> from the viewer"}});
    EXPECT_TRUE(eventually([&] {
      return dt::run({"xclip", "-selection", "clipboard", "-o"}, env()).out ==
             "붙여넣기 from the viewer";
    }));
    EXPECT_EQ(dt::run({"xclip", "-selection", "clipboard", "-t", "text/html", "-o"}, env()).out,
              "<b>붙여넣기</b> from the viewer");
    // A copy on the host reaches the viewer.
    dt::Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i"}, env(),
                    "copied on the host");
    EXPECT_TRUE(v->wait([](const json& e) {
      return e.value("ev", "") == "msg" && e["msg"].value("type", "") == "clipboard_text" &&
             e["msg"]["text"] == "copied on the host";
    }));
    send(*v, {{"type", "clipboard_text"}, {"text", "left behind"}});
    EXPECT_TRUE(eventually([&] {
      return dt::run({"xclip", "-selection", "clipboard", "-o"}, env()).out == "left behind";
    }));
    send(*v, {{"type", "close"}, {"reason", "ended"}});
    ASSERT_TRUE(agent.wait_bye("x-3"));
  }
  // The agent's one owner keeps the viewer's value once the session has gone.
  EXPECT_EQ(dt::run({"xclip", "-selection", "clipboard", "-o"}, env()).out, "left behind");
}

// Under a window manager, a bank window on top makes the picture of a session whose guard covers
// near black (the cover), and its closing brings the screen back.
TEST(MediaSession, ABankWindowOnTopDarkensThePictureUntilItCloses) {
  dt::Xvfb x;
  dt::WindowManager wm(x);
  ASSERT_TRUE(wm.ready());
  ASSERT_EQ(dt::run({"xsetroot", "-solid", "#8090a0"}, x.env()).status, 0);
  constexpr std::array<int, 3> kLightRoot{0x80, 0x90, 0xA0};
  Target plain(x.display(), 100, 100, 300, 200, kGreenRgb);
  AgentOptions o = media_options(x.display(), {});
  o.facilities.audio = nullptr;
  o.facilities.scanner = facilities::window_scanner(desktop::new_x11_fin_guard(x.display()));
  Agent agent(std::move(o));
  auto v = admit(agent, "dark");

  const json points = {{250, 200}, {900, 600}, {20, 780}};
  auto screen = [&](const json& s) {
    return s.contains("colours") && near(s["colours"][0], kGreen) &&
           near(s["colours"][1], kLightRoot) && near(s["colours"][2], kLightRoot);
  };
  auto dark = [](const json& s) {
    if (!s.contains("colours")) return false;
    for (const auto& c : s["colours"])
      if (!c.is_array() ||
          std::ranges::any_of(c, [](const json& ch) { return ch.get<int>() > 64; }))
        return false;
    return true;
  };
  auto guard = [&](bool active) {
    auto seen = v->wait([&](const json& e) {
      return e.value("ev", "") == "msg" && e["msg"].value("type", "") == "guard" &&
             e["msg"]["active"] == active;
    });
    return seen ? (*seen)["msg"] : json();
  };
  ASSERT_TRUE(stats_until(*v, screen, points));
  EXPECT_TRUE(of_type(*v, "guard").empty());

  dt::Client c(x.display());
  const xcb_window_t bank = c.window(0, 0, 1280, 800);
  c.set_property(bank, "_NET_WM_NAME", "UTF8_STRING", "KB국민은행 인터넷뱅킹 - Google Chrome");
  c.map(bank);
  c.sync();
  EXPECT_EQ(guard(true),
            (json{{"type", "guard"}, {"active", true}, {"level", "cover"}, {"category", "bank"}}));
  EXPECT_TRUE(stats_until(*v, dark, points));

  xcb_destroy_window(c.c(), bank);
  c.sync();
  EXPECT_EQ(guard(false), (json{{"type", "guard"}, {"active", false}}));
  EXPECT_TRUE(stats_until(*v, screen, points));
  EXPECT_EQ(of_type(*v, "guard").size(), 2u);
}

}  // namespace
}  // namespace velmora::session::testing
