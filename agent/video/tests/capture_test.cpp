// Display listing, grabbing and the capture hub against a real Xvfb (and the test pattern).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agent/video/hub.hpp"
#include "log_capture.hpp"
#include "platform/testing/xvfb.hpp"
#include "platform/x_connect.hpp"

namespace velmora::video {
namespace {

using namespace std::chrono_literals;
using velmora::testing::eventually;
using velmora::testing::run;
using velmora::testing::Xvfb;

std::unique_ptr<Xvfb> start_or_skip(const std::string& geometry, bool shm = true) {
  return Xvfb::start(geometry, {shm ? "+extension" : "-extension", "MIT-SHM"});
}

#define REQUIRE_XVFB(x) \
  if (!(x)) GTEST_SKIP() << "Xvfb cannot run on this machine"

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string s;
    std::getline(comm, s);
    n += s == name;
  }
  closedir(dir);
  return n;
}

std::array<std::uint8_t, 4> at(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

using Rgba = std::array<std::uint8_t, 4>;
using Yuv = std::array<int, 3>;

// Y, U and V of pixel (x, y) of a picture the hub hands out.
Yuv yuv_at(const VideoFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t w = f.size.width, luma = w * f.size.height;
  const std::size_t c = y / 2 * (w / 2) + x / 2;
  return {f.i420[y * w + x], f.i420[luma + c], f.i420[luma + luma / 4 + c]};
}

// #3366cc and #00ff00 by the conversion's formulas.
constexpr Yuv kBlueYuv{100, 180, 98};
constexpr Yuv kGreenYuv{144, 54, 34};

// An override-redirect window at (x, y) filled with `left` and `right` halves; it stays while
// the object lives.
class ColourWindow {
 public:
  ColourWindow(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t w,
               std::uint16_t h, std::uint32_t left, std::uint32_t right) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const xcb_window_t win = xcb_generate_id(conn_);
    const std::uint32_t values[] = {0, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, win);
    xcb_flush(conn_);
    // Paint once the server shows it.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(conn_)) {
      const bool expose = (ev->response_type & 0x7f) == XCB_EXPOSE;
      std::free(ev);
      if (expose) break;
    }
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, win, XCB_GC_FOREGROUND, &left);
    const xcb_rectangle_t l{0, 0, static_cast<std::uint16_t>(w / 2), h};
    xcb_poly_fill_rectangle(conn_, win, gc, 1, &l);
    xcb_change_gc(conn_, gc, XCB_GC_FOREGROUND, &right);
    const xcb_rectangle_t r{static_cast<std::int16_t>(w / 2), 0,
                            static_cast<std::uint16_t>(w - w / 2), h};
    xcb_poly_fill_rectangle(conn_, win, gc, 1, &r);
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
  }
  ~ColourWindow() { xcb_disconnect(conn_); }

 private:
  xcb_connection_t* conn_;
};

TEST(Screen, RootColourAndWindowReadBackExactly) {
  for (bool shm : {true, false}) {
    auto x = start_or_skip("1920x1080x24", shm);
    REQUIRE_XVFB(x);
    ASSERT_EQ(run({"xsetroot", "-solid", "#3366cc"}, x->env()).status, 0);
    ColourWindow win(x->display(), 100, 200, 64, 32, 0xff0000, 0x00ff80);
    const ScreenSource source{false, x->display()};
    const auto displays = list_displays(source);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].name, "모니터 1");
    EXPECT_EQ(displays[0].width, 1920u);
    EXPECT_EQ(displays[0].capture_height, 1080u);
    EXPECT_TRUE(displays[0].primary);
    ASSERT_TRUE(displays[0].monitor);

    ScreenGrabber grabber(source);
    auto frame = capture_display(grabber, displays[0], 0);
    ASSERT_TRUE(frame) << frame.error().full();
    EXPECT_EQ(grabber.shared_memory(), shm);
    ASSERT_EQ((*frame)->pixels.size(), 1920u * 1080 * 4);
    EXPECT_EQ(at(**frame, 0, 0), (Rgba{0x33, 0x66, 0xcc, 255}));
    EXPECT_EQ(at(**frame, 1919, 1079), (Rgba{0x33, 0x66, 0xcc, 255}));
    EXPECT_EQ(at(**frame, 100, 200), (Rgba{0xff, 0, 0, 255}));
    EXPECT_EQ(at(**frame, 131, 231), (Rgba{0xff, 0, 0, 255}));
    EXPECT_EQ(at(**frame, 132, 200), (Rgba{0, 0xff, 0x80, 255}));
    EXPECT_EQ(at(**frame, 163, 231), (Rgba{0, 0xff, 0x80, 255}));
    EXPECT_EQ(at(**frame, 164, 231), (Rgba{0x33, 0x66, 0xcc, 255}));
    EXPECT_EQ(at(**frame, 99, 200), (Rgba{0x33, 0x66, 0xcc, 255}));
    // A region outside the root comes back as an error, not as the end of the process.
    auto outside = grabber.grab({1800, 0, 400, 100});
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().full().find("BadMatch"), std::string::npos);
    EXPECT_TRUE(grabber.grab({0, 0, 16, 16}));
  }
}

TEST(Screen, TwoMonitorsOnOneWideScreen) {
  auto x = start_or_skip("3840x1080x24");
  REQUIRE_XVFB(x);
  ASSERT_EQ(run({"xrandr", "--setmonitor", "A", "1920/508x1080/286+0+0", "none"}, x->env()).status,
            0);
  ASSERT_EQ(
      run({"xrandr", "--setmonitor", "B", "1920/508x1080/286+1920+0", "none"}, x->env()).status, 0);
  ASSERT_EQ(run({"xsetroot", "-solid", "#102030"}, x->env()).status, 0);
  ColourWindow win(x->display(), 1920 + 10, 20, 8, 8, 0xffffff, 0xffffff);
  const ScreenSource source{false, x->display()};
  const auto displays = list_displays(source);
  ASSERT_EQ(displays.size(), 3u);  // A, B and the automatic monitor of the whole screen
  struct Want {
    const char* name;
    std::int32_t x;
    std::uint32_t w;
    bool primary;
  } want[] = {{"모니터 1", 0, 1920, true},  // none is flagged: the first counts as primary
              {"모니터 2", 1920, 1920, false},
              {"모니터 3", 0, 3840, false}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(displays[i].index, i);
    EXPECT_EQ(displays[i].name, want[i].name);
    EXPECT_EQ(displays[i].x, want[i].x);
    EXPECT_EQ(displays[i].width, want[i].w);
    EXPECT_EQ(displays[i].primary, want[i].primary);
  }
  ScreenGrabber grabber(source);
  auto b = capture_display(grabber, displays[1], 0);
  ASSERT_TRUE(b) << b.error().full();
  EXPECT_EQ((*b)->width, 1920u);
  EXPECT_EQ(at(**b, 10, 20), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(**b, 9, 20), (Rgba{0x10, 0x20, 0x30, 255}));
  auto a = capture_display(grabber, displays[0], 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(at(**a, 10, 20), (Rgba{0x10, 0x20, 0x30, 255}));
}

// Damage names the rows to read: all at first, none while nothing is drawn, then the drawn
// ones widened to whole 2 x 2 blocks, with the rest of the picture kept from before.
TEST(Screen, GrabRowsReadsTheDrawnRows) {
  auto x = start_or_skip("640x480x24");
  REQUIRE_XVFB(x);
  ASSERT_EQ(run({"xsetroot", "-solid", "#3366cc"}, x->env()).status, 0);
  ScreenGrabber grabber({false, x->display()});
  const MonitorRect r{0, 0, 640, 480};
  auto rows = grabber.grab_rows(r);
  ASSERT_TRUE(rows) << rows.error().full();
  EXPECT_EQ(rows->changed.first, 0u);
  EXPECT_EQ(rows->changed.last, 480u);
  rows = grabber.grab_rows(r);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->changed.empty());
  ColourWindow win(x->display(), 10, 101, 20, 5, 0xff0000, 0xff0000);
  rows = grabber.grab_rows(r);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->changed.first, 100u);
  EXPECT_EQ(rows->changed.last, 106u);
  auto bgrx = [&](std::uint32_t px, std::uint32_t py) {
    const std::uint8_t* p = rows->pixels + py * rows->stride + px * 4;
    return Rgba{p[2], p[1], p[0], 255};
  };
  EXPECT_EQ(bgrx(15, 103), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(bgrx(15, 300), (Rgba{0x33, 0x66, 0xcc, 255}));
}

// A server without damage reports: every grab reads every row, and nothing waits for drawing.
TEST(Screen, WithoutDamageEveryGrabReadsAllRows) {
  auto x = Xvfb::start("640x480x24", {"+extension", "MIT-SHM", "-extension", "DAMAGE"});
  REQUIRE_XVFB(x);
  ScreenGrabber grabber({false, x->display()});
  for (int i = 0; i < 2; ++i) {
    auto rows = grabber.grab_rows({0, 0, 640, 480});
    ASSERT_TRUE(rows) << rows.error().full();
    EXPECT_EQ(rows->changed.first, 0u);
    EXPECT_EQ(rows->changed.last, 480u);
  }
  EXPECT_TRUE(grabber.wait_for_drawing(std::chrono::milliseconds(2000)));
}

TEST(Screen, OtherVisualsFailClearly) {
  auto x = start_or_skip("640x480x16");
  REQUIRE_XVFB(x);
  testing::LogCapture::get().clear();
  EXPECT_TRUE(list_displays({false, x->display()}).empty());
  EXPECT_EQ(testing::LogCapture::get().count("cannot enumerate displays: unsupported visual"), 1u);
  EXPECT_TRUE(list_displays({false, ":none"}).empty());
}

// Another of the process's threads connecting to X at the same time, the way the desktop's
// threads do (under the process's X connect lock): the grabber's own connections take it too.
TEST(Screen, ConnectsOneAtATimeWithTheProcesssOtherXConnections) {
  auto x = start_or_skip("640x480x24");
  REQUIRE_XVFB(x);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      xcb_connection_t* c = nullptr;
      {
        std::lock_guard lock(platform::x_connect_lock());
        c = xcb_connect(x->display().c_str(), nullptr);
      }
      EXPECT_EQ(xcb_connection_has_error(c), 0);
      xcb_disconnect(c);
    }
  });
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(list_displays({false, x->display()}).size(), 1u);
  stop = true;
  other.join();
}

TEST(Hub, TestPatternDisplay) {
  const auto displays = list_displays({true, {}});
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].name, "Test pattern");
  EXPECT_EQ(displays[0].capture_width, 1280u);
  EXPECT_EQ(displays[0].capture_height, 720u);
  EXPECT_TRUE(displays[0].primary);
  EXPECT_FALSE(displays[0].monitor);
}

TEST(Hub, SubscribersShareOneThreadAndTheLastStopsIt) {
  auto hub = CaptureHub::create({true, {}});
  {
    auto first = subscribe_display(hub, 0);
    VideoFramePtr a;
    ASSERT_TRUE(eventually([&] { return (a = first.take_latest_frame()) != nullptr; }));
    EXPECT_EQ(a->capture_width, 1280u);
    EXPECT_EQ(a->size, (Size{1280, 720}));
    EXPECT_EQ(a->i420.size(), 1280u * 720 * 3 / 2);
    auto second = subscribe_display(hub, 0);
    EXPECT_TRUE(second.take_latest_frame());   // the current picture, at once
    EXPECT_FALSE(second.take_latest_frame());  // nothing new yet, though one is stored
    EXPECT_EQ(threads_named("capture-0"), 1);  // named before its first picture
    VideoFramePtr b;
    ASSERT_TRUE(eventually([&] { return (b = first.take_latest_frame()) != nullptr; }));
    EXPECT_NE(a->i420, b->i420);  // the bar moved
  }
  EXPECT_EQ(threads_named("capture-0"), 0);
  EXPECT_EQ(hub->slot_count(), 0u);
  auto again = subscribe_display(hub, 0);
  EXPECT_TRUE(eventually([] { return threads_named("capture-0") == 1; }));
  EXPECT_TRUE(eventually([&] { return again.take_latest_frame() != nullptr; }));
}

TEST(Hub, MissingDisplayStopsItsThreadAndALaterSubscriptionTriesAgain) {
  testing::LogCapture::get().clear();
  auto hub = CaptureHub::create({true, {}});
  auto sub = subscribe_display(hub, 1);
  ASSERT_TRUE(
      eventually([&] { return testing::LogCapture::get().count("display 1 not available") == 1; }));
  ASSERT_TRUE(eventually([&] { return threads_named("capture-1") == 0; }));
  EXPECT_FALSE(sub.take_latest_frame());
  auto other = subscribe_display(hub, 1);
  EXPECT_TRUE(
      eventually([&] { return testing::LogCapture::get().count("display 1 not available") == 2; }));
}

TEST(Hub, AStillScreenKeepsItsPictureUntilDrawnOn) {
  auto x = start_or_skip("1280x720x24");
  REQUIRE_XVFB(x);
  ASSERT_EQ(run({"xsetroot", "-solid", "#3366cc"}, x->env()).status, 0);
  const ScreenSource source{false, x->display()};
  ScreenGrabber grabber(source);
  const auto display = list_displays(source).at(0);
  auto first = capture_display(grabber, display, 0);
  auto again = capture_display(grabber, display, 1);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);  // nothing drawn: the very same picture, which the hub skips
  {
    ColourWindow win(x->display(), 10, 10, 20, 20, 0xff0000, 0xff0000);
    auto drawn = capture_display(grabber, display, 2);
    ASSERT_TRUE(drawn);
    EXPECT_NE(*drawn, *first);
    EXPECT_EQ(at(**drawn, 15, 15), (Rgba{255, 0, 0, 255}));
  }
  // Through the hub: a change drawn on a still screen arrives as a new picture.
  auto hub = CaptureHub::create(source);
  auto sub = subscribe_display(hub, 0);
  VideoFramePtr f;
  ASSERT_TRUE(eventually([&] { return (f = sub.take_latest_frame()) != nullptr; }));
  EXPECT_EQ(yuv_at(*f, 45, 45), kBlueYuv);
  ColourWindow win(x->display(), 40, 40, 20, 20, 0x00ff00, 0x00ff00);
  ASSERT_TRUE(eventually([&] {
    if (auto next = sub.take_latest_frame()) f = next;
    return yuv_at(*f, 45, 45) == kGreenYuv;
  }));
  EXPECT_EQ(yuv_at(*f, 38, 38), kBlueYuv);
}

TEST(Hub, ResolutionChangeIsFollowed) {
  auto x = start_or_skip("1920x1080x24");
  REQUIRE_XVFB(x);
  ASSERT_EQ(run({"xsetroot", "-solid", "#3366cc"}, x->env()).status, 0);
  auto hub = CaptureHub::create({false, x->display()});
  auto sub = subscribe_display(hub, 0);
  VideoFramePtr f;
  ASSERT_TRUE(eventually([&] { return (f = sub.take_latest_frame()) != nullptr; }));
  EXPECT_EQ(f->capture_width, 1920u);
  run({"xrandr", "--fb", "1280x720"},
      x->env());  // the screen shrinks; the old monitor rectangle is gone
  ASSERT_TRUE(eventually([&] {
    f = sub.take_latest_frame();
    return f && f->capture_width == 1280;
  })) << "the capture thread kept the old display list";
  EXPECT_EQ(f->capture_height, 720u);
  EXPECT_EQ(f->size, (Size{1280, 720}));
  EXPECT_EQ(yuv_at(*f, 1279, 719), kBlueYuv);
}

// The picture of the whole screen by the plain path: RGBA, scaled, then converted.
std::vector<std::uint8_t> converted_whole(ScreenGrabber& grabber, const ScreenDisplay& display) {
  auto rgba = capture_display(grabber, display, 0);
  EXPECT_TRUE(rgba);
  if (!rgba) return {};
  const Size size = encoded_size((*rgba)->width, (*rgba)->height);
  std::vector<std::uint8_t> scaled;
  scale_frame((*rgba)->pixels, (*rgba)->width, (*rgba)->height, size.width, size.height, scaled);
  const std::size_t luma = std::size_t{size.width} * size.height;
  std::vector<std::uint8_t> out(luma * 3 / 2);
  rgba_to_i420(scaled, size.width, size.height, {out.data(), luma}, {out.data() + luma, luma / 4},
               {out.data() + luma + luma / 4, luma / 4});
  return out;
}

// Native, odd (cropped) and scaled screens: the picture converted from the drawn-on rows of
// the shared segment is the whole screen's conversion, every time.
TEST(DisplayCapture, DrawnRowsGiveTheWholeScreensConversion) {
  for (const char* geometry : {"1280x720x24", "1365x767x24", "2560x1440x24"}) {
    SCOPED_TRACE(geometry);
    auto x = start_or_skip(geometry);
    REQUIRE_XVFB(x);
    ASSERT_EQ(run({"xsetroot", "-solid", "#3366cc"}, x->env()).status, 0);
    const ScreenSource source{false, x->display()};
    const auto display = list_displays(source).at(0);
    DisplayCapture capture(source);
    ScreenGrabber check(source);
    auto first = capture.capture(display, 0);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ((*first)->size, encoded_size(display.capture_width, display.capture_height));
    EXPECT_EQ((*first)->i420, converted_whole(check, display));
    // Windows on odd rows and columns, one across the last row.
    ColourWindow a(x->display(), 101, 203, 37, 5, 0xff0000, 0x00ff80);
    ColourWindow b(x->display(), 0, static_cast<std::int16_t>(display.height - 3), 50, 3, 0xffffff,
                   0x000000);
    auto drawn = capture.capture(display, 1);
    ASSERT_TRUE(drawn);
    EXPECT_EQ((*drawn)->serial, (*first)->serial + 1);
    EXPECT_EQ((*drawn)->i420, converted_whole(check, display));
    // Nothing drawn: the very same picture.
    auto still = capture.capture(display, 2);
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, *drawn);
    // Drawn on without a change: compared, and the same picture again.
    ColourWindow same(x->display(), 500, 300, 20, 20, 0x3366cc, 0x3366cc);
    auto redrawn = capture.capture(display, 3);
    ASSERT_TRUE(redrawn);
    EXPECT_EQ(*redrawn, *drawn);
  }
}

// A picture's buffer comes back for a later one once nobody holds it.
TEST(DisplayCapture, BuffersAreReused) {
  DisplayCapture capture({true, {}});
  const auto display = list_displays({true, {}}).at(0);
  std::set<const std::uint8_t*> buffers;
  VideoFramePtr held;
  for (std::uint32_t counter = 0; counter < 20; ++counter) {
    auto f = capture.capture(display, counter);
    ASSERT_TRUE(f);
    ASSERT_NE(*f, held);  // the bar moves every frame
    held = *f;
    buffers.insert(held->i420.data());
  }
  EXPECT_LE(buffers.size(), 3u);
}

}  // namespace
}  // namespace velmora::video
