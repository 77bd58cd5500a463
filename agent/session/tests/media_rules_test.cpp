// The pure rules of a session's media.
#include "agent/session/media_rules.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "agent/session/facilities.hpp"

namespace velmora::session {
namespace {

using protocol::QualityPreset;

TEST(MediaRules, EncodedSizeAndPresets) {
  struct Case {
    Size capture, encoded;
  };
  // A width above 1920 is scaled down with the height in proportion, and each side is then rounded
  // down to an even number of at least 2. For 3440x1440 the height is 1440 * 1920 / 3440 = 803.7,
  // which becomes 802. The portrait 1080x1920 passes unchanged, so 1080 is no bound on the height.
  const std::vector<Case> sizes = {
      {{3840, 2160}, {1920, 1080}}, {{2560, 1440}, {1920, 1080}}, {{3440, 1440}, {1920, 802}},
      {{1366, 768}, {1366, 768}},   {{1080, 1920}, {1080, 1920}}, {{1, 1}, {2, 2}},
      {{1281, 3}, {1280, 2}},
  };
  for (const auto& c : sizes)
    EXPECT_EQ(encoded_size(c.capture.width, c.capture.height), c.encoded)
        << c.capture.width << "x" << c.capture.height;
  // Bit rates scale with the pixel count against 1920x1080, between a quarter and one and a half
  // times the preset's rate there. Low at 1280x720 gives 1000000 * 921600 / 2073600 = 444444;
  // Medium at 640x480 also works out at 444444 but is raised to its floor of 750000.
  EXPECT_EQ(preset_bitrate(QualityPreset::Medium, {1920, 1080}), (Rate{3000000, 30}));
  EXPECT_EQ(preset_bitrate(QualityPreset::Low, {1280, 720}), (Rate{444444, 15}));
  EXPECT_EQ(preset_bitrate(QualityPreset::Medium, {640, 480}), (Rate{750000, 30}));
  EXPECT_EQ(preset_bitrate(QualityPreset::High, {1920, 1200}), (Rate{6666666, 30}));
  EXPECT_EQ(preset_bitrate(QualityPreset::High, {2, 2}), (Rate{1500000, 30}));
  EXPECT_EQ(preset_bitrate(QualityPreset::High, {4000, 4000}), (Rate{9000000, 30}));
  EXPECT_EQ(preset_bitrate(QualityPreset::Low, {2, 2}), (Rate{250000, 15}));
}

TEST(MediaRules, RateAdaptationCutsThenRestores) {
  RateState s = RateState::at({3000000, 30});
  const Clock::time_point t{std::chrono::seconds(1000)};
  EXPECT_EQ(adapt_video_rate(s, t, 10), std::nullopt);   // the baseline
  EXPECT_EQ(adapt_video_rate(s, t, 210), std::nullopt);  // one high sample is not enough
  // 210 is 200 above the baseline of 10, which counts as high; the second such sample in a row
  // cuts the bit rate by a fifth.
  EXPECT_EQ(adapt_video_rate(s, t, 210), (Rate{2400000, 30}));
  EXPECT_EQ(adapt_video_rate(s, t + std::chrono::seconds(1), 220),
            std::nullopt);  // within 3 s of the change
  // Cut down to 300000, then the frame rate.
  s = RateState::at({300000, 30});
  // With the baseline set by hand no sample is spent on finding it, so the first 200 already
  // counts as high.
  s.baseline = 0;
  EXPECT_EQ(adapt_video_rate(s, t, 200), std::nullopt);
  EXPECT_EQ(adapt_video_rate(s, t, 200), (Rate{300000, 24}));
  // Three quiet samples raise by 10 % up to the ceiling, then the frame rate by 2.
  s = RateState::at({3000000, 30});
  // The ceiling stays at the starting 3000000 while the current rate is put below it, as after a
  // cut.
  s.current = {2400000, 30};
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(adapt_video_rate(s, t, 5), std::nullopt);
  EXPECT_EQ(adapt_video_rate(s, t, 5), (Rate{2640000, 30}));
  s.current = {3000000, 27};
  // The samples below still carry the time t, so the last change is moved back beyond the
  // three-second hold.
  s.last_change = t - std::chrono::seconds(10);
  for (int i = 0; i < 2; ++i)
    adapt_video_rate(s, t, 5);
  EXPECT_EQ(adapt_video_rate(s, t, 5), (Rate{3000000, 29}));
}

TEST(MediaRules, CutsBitRateToItsFloorThenTheFrameRate) {
  using namespace std::chrono_literals;
  RateState s = RateState::at({3000000, 30});
  Clock::time_point now{1000s};
  adapt_video_rate(s, now, 20);  // baseline 20
  // Two samples 200 ms above the baseline per step, 3 s apart.
  std::vector<Rate> cuts;
  // The eleventh cut would give about 257698 and stops at 300000. From then on each cut takes a
  // fifth off the frame rate, rounded down: 24 * 0.8 = 19.2 becomes 19. At 5 the cuts end, so 11 +
  // 7 = 18 of the 25 steps change the rate.
  for (int i = 0; i < 25; ++i) {
    now += 3s;
    adapt_video_rate(s, now, *s.baseline + 200);
    if (auto r = adapt_video_rate(s, now, *s.baseline + 200)) cuts.push_back(*r);
  }
  ASSERT_EQ(cuts.size(), 18u);
  EXPECT_EQ(cuts[0], (Rate{2400000, 30}));
  EXPECT_EQ(cuts[1], (Rate{1920000, 30}));
  EXPECT_EQ(cuts[10], (Rate{300000, 30}));
  std::vector<std::uint32_t> fps_steps;
  for (std::size_t i = 11; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].bitrate, 300000u);
    fps_steps.push_back(cuts[i].fps);
  }
  EXPECT_EQ(fps_steps, (std::vector<std::uint32_t>{24, 19, 15, 12, 9, 7, 5}));
}

TEST(MediaRules, RateHoldIsThreeSecondsOfTheGivenClock) {
  using namespace std::chrono_literals;
  RateState s = RateState::at({3000000, 30});
  const Clock::time_point t{1000s};
  adapt_video_rate(s, t, 0);
  adapt_video_rate(s, t, 200);
  ASSERT_EQ(adapt_video_rate(s, t, 200), (Rate{2400000, 30}));
  // Two high samples fall inside the hold, so the refusal comes from the time and not from too few
  // samples. They still count: at exactly t + 3s one more is enough to cut.
  adapt_video_rate(s, t + 2999ms, 200);
  EXPECT_EQ(adapt_video_rate(s, t + 2999ms, 200), std::nullopt);  // held
  EXPECT_EQ(adapt_video_rate(s, t + 3s, 200), (Rate{1920000, 30}));
}

TEST(MediaRules, NonFiniteSamplesLeaveTheBaselineAlone) {
  using namespace std::chrono_literals;
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    RateState s = RateState::at({3000000, 30});
    const Clock::time_point t{0s};
    adapt_video_rate(s, t, 40);
    // Taken at face value, plus infinity would count as high, and minus infinity as a baseline
    // would make later finite samples look high. Neither count moves, so a bad sample is no
    // evidence either way.
    EXPECT_FALSE(adapt_video_rate(s, t + 10s, bad));
    ASSERT_TRUE(s.baseline);
    EXPECT_EQ(*s.baseline, 40);
    EXPECT_EQ(s.high_count, 0u);
    EXPECT_EQ(s.low_count, 0u);
    // Congestion is still seen against the intact baseline.
    adapt_video_rate(s, t + 20s, 300);
    EXPECT_EQ(adapt_video_rate(s, t + 20s, 300), (Rate{2400000, 30}));
  }
}

TEST(MediaRules, ClipboardMessageLimits) {
  // Text and HTML together are 300000 bytes, over the limit of 262144, so the HTML is dropped and
  // the text goes alone. Text that is too long by itself gives no message at all; it is not cut
  // short.
  auto with = clipboard_message({std::string(200000, 'a'), std::string(100000, 'b')}, 262144);
  ASSERT_TRUE(with);
  EXPECT_FALSE(std::get<protocol::ControlMessage::ClipboardText>(with->value).html);
  EXPECT_FALSE(clipboard_message({std::string(300000, 'a'), std::nullopt}, 262144));
  auto small = clipboard_message({"hi", "<i>hi</i>"}, 262144);
  ASSERT_TRUE(small);
  std::string text;
  small->serialize(text);
  EXPECT_EQ(text, R"({"type":"clipboard_text","text":"hi","html":"<i>hi</i>"})");
}

TEST(MediaRules, DefaultCursorIsTheArrowAsPng) {
  auto c = default_cursor_shape();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 12u);
  EXPECT_EQ(c->height, 18u);
  EXPECT_EQ(c->hash, sha256_hex(c->png));
  EXPECT_EQ(c->hash.size(), 64u);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, c->png.data(), c->png.size()));
  // The format is set between the two read calls because PNG_IMAGE_SIZE and the final read both
  // depend on it. RGBA gives four bytes per pixel in the order the expectations below use.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
  auto at = [&](int x, int y) {
    // Rows are packed without padding, so pixel (1, 3) starts at byte (3 * 12 + 1) * 4 = 148.
    return std::vector<int>(px.begin() + (y * 12 + x) * 4, px.begin() + (y * 12 + x) * 4 + 4);
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(at(2, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(at(1, 3), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(at(3, 3), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(at(8, 12), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(at(9, 13), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(at(0, 14), (std::vector<int>{0, 0, 0, 0}));
  // A 2x2 picture needs 2 * 2 * 4 = 16 bytes, so a buffer of 5 is refused.
  EXPECT_FALSE(encode_png(std::vector<std::uint8_t>(5), 2, 2));
}

TEST(MediaRules, TestPatternDisplay) {
  auto d = viewer_displays(video::list_displays(video::ScreenSource{true, {}}));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (Display{protocol::DisplayInfo{0, "Test pattern", 1280, 720, true}, 0, 0}));
  const auto f = video::test_pattern_frame(1280, 720, 0);
  EXPECT_EQ(f.size(), 1280u * 720 * 4);
  EXPECT_TRUE(encode_png(f, 1280, 720));
}

TEST(MediaRules, ViewerDisplaysAreNamedByTheirPlaceInTheList) {
  video::ScreenDisplay left;
  left.name = "A";
  // The source's own index, 7 here and 3 below, does not reach the viewer, who gets the position
  // in the list, 0 and 1.
  left.index = 7;
  left.width = 1920;
  left.height = 1080;
  left.x = -1920;
  video::ScreenDisplay right;
  right.name = "B";
  right.index = 3;
  right.width = 800;
  right.height = 600;
  right.primary = true;
  right.y = 40;
  // A capture size other than the display's size must not show: the viewer is still told 800x600.
  right.capture_width = 400;
  right.capture_height = 300;
  right.monitor = video::MonitorRect{0, 40, 800, 600};
  EXPECT_EQ(
      viewer_displays({left, right}),
      (std::vector<Display>{Display{protocol::DisplayInfo{0, "A", 1920, 1080, false}, -1920, 0},
                            Display{protocol::DisplayInfo{1, "B", 800, 600, true}, 0, 40}}));
  EXPECT_TRUE(viewer_displays({}).empty());
}

}  // namespace
}  // namespace velmora::session
