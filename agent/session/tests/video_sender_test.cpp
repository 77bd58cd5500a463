// The session's video sender alone: encoder commands, the chosen preset across display switches
// and changes of the display list, and RTP timestamps from the capture time.
#include "agent/session/video_sender.hpp"

#include <gtest/gtest.h>

namespace velmora::session {
namespace {

using namespace std::chrono_literals;
using protocol::QualityPreset;

// The log is shared because the sender takes over the encoder itself; the test reads the commands
// through its own pointer.
struct Commands : Encoder {
  std::shared_ptr<std::vector<EncoderCommand>> out =
      std::make_shared<std::vector<EncoderCommand>>();
  void command(EncoderCommand c) override { out->push_back(std::move(c)); }
};

// x is the display's left edge on the host's desktop: 1920 puts it right beside a first display
// 1920 wide. The top edge is 0 for each.
Display display(std::uint32_t index, std::uint32_t w, std::uint32_t h, std::int32_t x = 0) {
  return Display{protocol::DisplayInfo{index, "d", w, h, index == 0}, x, 0};
}

// A sender started on the displays, with the log of its encoder's commands.
std::pair<VideoSender, std::shared_ptr<std::vector<EncoderCommand>>> started(
    std::vector<Display> displays, bool covered = false) {
  auto encoder = std::make_unique<Commands>();
  // Copied before the encoder is moved away; afterwards encoder is null and out can't be reached
  // through it.
  auto log = encoder->out;
  VideoSender v(7, 100, 1000);
  v.start(std::move(displays), 1, std::move(encoder), covered);
  return {std::move(v), log};
}

// std::get throws when the command is of another kind, so a test that calls this also checks that
// the command sets a rate.
Rate set_rate(const EncoderCommand& c) {
  return std::get<video::SetRateCommand>(c).rate;
}

TEST(VideoSender, StartsTheFirstDisplayAtMediumAndCoversWhenAsked) {
  auto [v, log] = started({display(0, 2560, 1440), display(1, 800, 600)}, /*covered=*/true);
  // The order matters as well as the count: the start comes first, then the cover.
  ASSERT_EQ(log->size(), 2u);
  const auto& start = std::get<video::StartCommand>((*log)[0]);
  EXPECT_EQ(start.display, 0u);
  EXPECT_EQ(start.rate, (Rate{3000000, 30}));
  EXPECT_TRUE(std::get<video::CoverCommand>((*log)[1]).on);
  // 2560x1440 is scaled by 0.75 to 1920x1080, and session_info reports this streamed size, not the
  // display's own.
  EXPECT_EQ(v.encoded(), (Size{1920, 1080}));
  const auto info = v.session_info();
  EXPECT_EQ(info.displays.size(), 2u);
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);
}

TEST(VideoSender, ASwitchKeepsThePresetAndRateControlRaisesUpToIt) {
  auto [v, log] = started({display(0, 1920, 1080), display(1, 1280, 720, 1920)});
  v.set_quality(QualityPreset::High);
  EXPECT_EQ(set_rate(log->back()), preset_bitrate(QualityPreset::High, {1920, 1080}));
  EXPECT_FALSE(v.select(2));  // past the list: nothing
  const auto before = log->size();
  ASSERT_TRUE(v.select(1));
  // One switch makes two commands, the display first and then its rate. The rate is worked out
  // anew for 1280x720, so the bitrate for 1920x1080 isn't carried over.
  ASSERT_EQ(log->size(), before + 2);
  EXPECT_EQ(std::get<video::SwitchDisplayCommand>((*log)[before]).display, 1u);
  const Rate high = preset_bitrate(QualityPreset::High, {1280, 720});
  EXPECT_EQ(set_rate(log->back()), high);
  EXPECT_EQ(v.rate().ceiling, high);
  // Cut, then raised again up to the high preset, not the medium one.
  const Clock::time_point t{100s};
  // These three samples bring a single cut, to 80 % of the high bitrate with the fraction dropped.
  for (double j : {0.0, 200.0, 200.0})
    v.stats(t, j);
  EXPECT_EQ(set_rate(log->back()).bitrate, static_cast<std::uint32_t>(high.bitrate * 0.8));
  // Each round lies 3 s after the last, to get past the hold between changes. With raises of 10 %,
  // 0.8 goes to 0.88, 0.968 and then 1.06, which is capped at 1; the rounds left over show that
  // the rate stays at the ceiling.
  for (int i = 0; i < 12; ++i)
    for (double j : {0.0, 0.0, 0.0})
      v.stats(t + std::chrono::seconds(3 * (i + 1)), j);
  EXPECT_EQ(set_rate(log->back()), high);
}

TEST(VideoSender, AChangedListReplacesTheDisplaysAtTheChosenPreset) {
  auto [v, log] = started({display(0, 1920, 1080), display(1, 1280, 720, 1920)});
  v.set_quality(QualityPreset::Low);
  ASSERT_TRUE(v.select(1));
  const auto before = log->size();
  // An empty list changes nothing, and generation 5 is not taken over either.
  EXPECT_FALSE(v.replace_displays({}, 5));  // a failed listing keeps the count
  EXPECT_EQ(v.generation(), 1u);
  // The same displays under a new generation: the number is stored, but false is returned and the
  // encoder gets no command.
  EXPECT_FALSE(v.replace_displays({display(0, 1920, 1080), display(1, 1280, 720, 1920)}, 2));
  EXPECT_EQ(v.generation(), 2u);
  EXPECT_EQ(log->size(), before);
  // One display left: the position is clamped to it.
  ASSERT_TRUE(v.replace_displays({display(0, 2560, 1440)}, 3));
  EXPECT_EQ(v.selected(), 0u);
  EXPECT_EQ(v.encoded(), (Size{1920, 1080}));
  EXPECT_EQ(set_rate(log->back()), preset_bitrate(QualityPreset::Low, {1920, 1080}));
}

TEST(VideoSender, TimestampsFollowTheCaptureTime) {
  // The first timestamp is 256 below the 32-bit limit, so later ones wrap: 1.5 s at 90 kHz is
  // 135000 ticks, which gives 134744.
  VideoSender v(7, 100, 0xFFFFFF00u);
  // One NAL unit of 3000 bytes after its start code.
  std::vector<std::uint8_t> annexb(3005, 0x42);
  annexb[0] = annexb[1] = annexb[2] = 0;
  annexb[3] = 1;
  annexb[4] = 0x65;
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  struct Case {
    std::chrono::steady_clock::time_point at;
    std::uint32_t want;
  };
  // One sender takes the cases in order, and each result counts from the first picture, not from
  // the one before. A picture older than the first gets the first's timestamp. 33333 us make
  // 2999.97 ticks, cut to 2999; a hundred years need the product in 64 bits before it is reduced
  // to 32.
  for (const auto& c : std::vector<Case>{
           {t0, 0xFFFFFF00u},
           {t0 + 1500ms, 0xFFFFFF00u + 135000u},
           {t0 - 1s, 0xFFFFFF00u},  // before the first
           {t0 + 100ms, 0xFFFFFF00u + 9000u},
           {t0 + 33333us, 0xFFFFFF00u + 2999u},
           {t0 + std::chrono::hours(24 * 365 * 100),
            0xFFFFFF00u + static_cast<std::uint32_t>(std::uint64_t{3153600000} * 90000)}}) {
    auto packets = v.packetize(EncodedFrame{annexb, true, c.at});
    // More than one packet is needed for the loop to show that a picture's packets share one
    // timestamp.
    ASSERT_GT(packets.size(), 1u);
    for (const auto& p : packets)
      EXPECT_EQ(p.timestamp, c.want);
  }
}

TEST(VideoSender, MapsTheHostPointerIntoTheStreamedPicture) {
  auto [v, log] = started({display(0, 1280, 720), display(1, 800, 600, 1280)});
  const Size enc = v.encoded();
  ASSERT_GT(enc.width, 0u);
  using protocol::control_message::CursorPos;
  struct Case {
    PointerPos at;
    bool follow;
    std::optional<std::uint32_t> select;
    std::optional<CursorPos> pos;
  };
  const auto w = static_cast<std::int32_t>(enc.width), h = static_cast<std::int32_t>(enc.height);
  // Display 1 covers x from 1280 to 2079, so 1300 asks for a switch when following and is
  // otherwise clamped to the right edge, w - 1. Points on no display are clamped to a corner even
  // when following. The later cases still map onto display 0, so map_cursor only proposes the
  // switch and the caller has to make it.
  const Case cases[] = {
      {{640, 360}, true, std::nullopt, CursorPos{w / 2, h / 2, 0, true}},
      {{0, 0}, false, std::nullopt, CursorPos{0, 0, 0, true}},
      {{1300, 360}, true, 1u, std::nullopt},
      {{1300, 360}, false, std::nullopt, CursorPos{w - 1, h / 2, 0, false}},
      {{-5, -5}, true, std::nullopt, CursorPos{0, 0, 0, false}},
      {{5000, 5000}, true, std::nullopt, CursorPos{w - 1, h - 1, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at.x << "," << c.at.y << " follow " << c.follow);
    const auto move = v.map_cursor(c.at, c.follow);
    EXPECT_EQ(move.select, c.select);
    EXPECT_EQ(move.pos, c.pos);
  }
  // A sender that was never started has no display to map onto, so it gives neither a switch nor a
  // position.
  VideoSender idle(7, 100, 1000);
  const auto none = idle.map_cursor({10, 10}, true);
  EXPECT_FALSE(none.select);
  EXPECT_FALSE(none.pos);
}

}  // namespace
}  // namespace velmora::session
