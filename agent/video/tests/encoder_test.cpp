// The encoder thread against a real Xvfb screen, with the output decoded by OpenH264.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "agent/video/encoder_thread.hpp"
#include "agent/video/h264_encoder.hpp"
#include "h264_decoder.hpp"
#include "platform/testing/xvfb.hpp"
#include "rtc/h264.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "sps_colour.hpp"

namespace velmora::video {
namespace {

using namespace std::chrono_literals;
using velmora::testing::eventually;
using velmora::testing::run;

// The session's side of the frame channel: keeps what it is given, refuses the first `full`.
struct Collector {
  std::mutex m;
  std::vector<EncodedFrame> frames;
  int full = 0;
  bool closed = false;

  FrameSink sink() {
    return [this](EncodedFrame&& f) {
      std::lock_guard lock(m);
      if (closed) return SinkResult::Closed;
      if (full > 0) {
        --full;
        return SinkResult::Full;
      }
      frames.push_back(std::move(f));
      return SinkResult::Sent;
    };
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return frames.size();
  }
  EncodedFrame at(std::size_t i) {
    std::lock_guard lock(m);
    return frames.at(i);
  }
};

struct EncoderTest : ::testing::Test {
  void SetUp() override {
    x = velmora::testing::Xvfb::start("1920x1080x24");
    if (!x) GTEST_SKIP() << "Xvfb cannot run on this machine";
    ASSERT_EQ(run({"xsetroot", "-solid", "#3366cc"}, x->env()).status, 0);
    hub = CaptureHub::create({false, x->display()});
  }
  // Waits for `n` pictures, then long enough for any further ones to show.
  void expect_settles_at(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return sink.size() >= n; })) << sink.size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sink.size(), n);
  }
  testing::Picture decode_all_until(std::size_t last) {
    std::optional<testing::Picture> pic;
    for (std::size_t i = 0; i <= last; ++i)
      if (auto p = decoder.decode(sink.at(i).data)) pic = std::move(p);
    EXPECT_TRUE(pic);
    return pic.value_or(testing::Picture{});
  }

  std::unique_ptr<velmora::testing::Xvfb> x;
  std::shared_ptr<CaptureHub> hub;
  Collector sink;
  testing::H264Decoder decoder;
};

TEST_F(EncoderTest, NothingBeforeStartThenFourEncodesOfAStillScreen) {
  auto enc = start_encoder_thread(hub, sink.sink());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.size(), 0u);
  ASSERT_TRUE(enc.commands().send(StartCommand{{3000000, 30}, 0}));
  expect_settles_at(4);
  EXPECT_TRUE(sink.at(0).keyframe);
  EXPECT_TRUE(testing::has_idr(sink.at(0).data));
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_FALSE(sink.at(i).keyframe);
  const auto pic = decode_all_until(3);
  EXPECT_EQ(pic.width, 1920);
  EXPECT_EQ(pic.height, 1080);
  // #3366cc is Y 100, U 180, V 98 by the conversion's formulas.
  for (auto [px, py] : {std::pair{0, 0}, {960, 540}, {1919, 1079}}) {
    EXPECT_NEAR(pic.luma(px, py), 100, 3);
    EXPECT_NEAR(pic.cb(px, py), 180, 3);
    EXPECT_NEAR(pic.cr(px, py), 98, 3);
  }
  EXPECT_EQ(enc.stats().opens, 1u);
}

TEST_F(EncoderTest, KeyframeRequestOnAStillScreenEncodesAKeyFrame) {
  auto enc = start_encoder_thread(hub, sink.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  expect_settles_at(4);
  enc.commands().send(KeyframeCommand{});
  expect_settles_at(5);
  const auto key = sink.at(4);
  EXPECT_TRUE(key.keyframe);
  EXPECT_TRUE(testing::has_idr(key.data));
  // A decoder that starts at the requested key frame shows the screen.
  testing::H264Decoder fresh;
  auto pic = fresh.decode(key.data);
  ASSERT_TRUE(pic);
  EXPECT_NEAR(pic->luma(500, 500), 100, 3);
}

// The stack's sender answers a viewer's PLI through on_keyframe_request; that reaches the
// encoder as Keyframe and the still screen's key frame leaves as RTP.
TEST_F(EncoderTest, PictureLossIndicationBringsAKeyFrameAsRtp) {
  auto enc = start_encoder_thread(hub, sink.sink());
  std::mutex m;
  std::vector<rtc::RtpPacket> sent;
  rtc::RtpSenderConfig config;
  config.ssrc = 0x2468ace1;
  // A payload type this viewer agreed on other than the codec's usual 102: the sender stamps it.
  config.payload_type = 109;
  config.mid = "0";
  rtc::RtpSender sender(config, std::make_shared<rtc::TransportWideSequence>(),
                        {.send_rtp =
                             [&](std::span<const std::uint8_t> b) {
                               std::lock_guard lock(m);
                               sent.push_back(*rtc::RtpPacket::parse(b));
                             },
                         .send_rtcp = [](std::span<const std::uint8_t>) {},
                         .on_keyframe_request = [commands = enc.commands()](
                                                    bool) { commands.send(KeyframeCommand{}); }});
  rtc::RtpPacketizer packetizer(1200, 102, config.ssrc, 1, 90000);
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  expect_settles_at(4);
  const std::uint8_t pli[] = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x24, 0x68, 0xac, 0xe1};
  auto info = rtc::parse_rtcp(pli);
  ASSERT_TRUE(info);
  sender.handle_rtcp(*info, rtc::SteadyClock::now());
  expect_settles_at(5);
  const auto key = sink.at(4);
  ASSERT_TRUE(key.keyframe);
  const auto packets = packetizer.packetize(key.data, 3000);
  ASSERT_FALSE(packets.empty());
  for (const auto& p : packets)
    ASSERT_TRUE(sender.write_rtp(p, rtc::SteadyClock::now()));
  std::lock_guard lock(m);
  ASSERT_EQ(sent.size(), packets.size());
  EXPECT_EQ(sent.front().payload_type, 109);
  EXPECT_TRUE(sent.back().marker);
  // The first packet holds SPS and PPS (STAP-A), then the IDR slice in FU-A fragments.
  EXPECT_EQ(sent.front().payload[0] & 0x1f, 24);
}

TEST_F(EncoderTest, RateChangesApplyInPlace) {
  auto enc = start_encoder_thread(hub, sink.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  expect_settles_at(4);
  enc.commands().send(SetRateCommand{{3000000, 30}});  // unchanged
  enc.commands().send(SetRateCommand{{1200000, 15}});
  ASSERT_EQ(run({"xsetroot", "-solid", "#c06020"}, x->env()).status, 0);
  expect_settles_at(8);
  EXPECT_EQ(enc.stats().opens, 1u);
  EXPECT_FALSE(sink.at(4).keyframe);  // no key frame forced by the new rate
  const auto pic = decode_all_until(7);
  EXPECT_NEAR(pic.luma(10, 10), ((66 * 0xc0 + 129 * 0x60 + 25 * 0x20) >> 8) + 16, 2);
}

TEST_F(EncoderTest, CoverSendsAFlatKeyFrameAndUncoverShowsTheScreen) {
  auto enc = start_encoder_thread(hub, sink.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  expect_settles_at(4);
  enc.commands().send(CoverCommand{true});
  expect_settles_at(8);
  EXPECT_TRUE(sink.at(4).keyframe);
  auto pic = decode_all_until(7);
  EXPECT_NEAR(pic.luma(700, 300), ((66 * 31 + 129 * 35 + 25 * 43) >> 8) + 16, 3);
  enc.commands().send(CoverCommand{true});  // the current value changes nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.size(), 8u);
  enc.commands().send(CoverCommand{false});
  expect_settles_at(12);
  EXPECT_TRUE(sink.at(8).keyframe);
  pic = decode_all_until(11);
  EXPECT_NEAR(pic.luma(700, 300), 100, 3);
}

TEST_F(EncoderTest, AFullChannelDropsAndTheNextPictureIsAKeyFrame) {
  sink.full = 2;
  auto enc = start_encoder_thread(hub, sink.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  ASSERT_TRUE(eventually([&] { return sink.size() >= 1; }));
  EXPECT_TRUE(sink.at(0).keyframe);
  EXPECT_TRUE(testing::has_idr(sink.at(0).data));
  EXPECT_EQ(enc.stats().dropped, 2u);
  testing::H264Decoder fresh;
  EXPECT_TRUE(fresh.decode(sink.at(0).data));
}

TEST_F(EncoderTest, AChannelThatStaysFullDoesNotSpinOnAStillScreen) {
  sink.full = 1000000;
  auto enc = start_encoder_thread(hub, sink.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  ASSERT_TRUE(eventually([&] { return enc.stats().dropped >= 4; }));
  std::this_thread::sleep_for(1s);
  // Four pictures and then one key frame every 250 ms at most, not one every tick.
  EXPECT_LE(enc.stats().dropped, 12u);
  {
    std::lock_guard lock(sink.m);
    sink.full = 0;
  }
  ASSERT_TRUE(eventually([&] { return sink.size() >= 1; }));
  EXPECT_TRUE(sink.at(0).keyframe);
}

TEST_F(EncoderTest, AClosedChannelEndsTheThread) {
  sink.closed = true;
  auto enc = start_encoder_thread(hub, sink.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  EXPECT_TRUE(eventually([&] { return !enc.commands().send(KeyframeCommand{}); }));
}

TEST_F(EncoderTest, ResolutionChangeReopensAtTheNewSize) {
  auto enc = start_encoder_thread(hub, sink.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  expect_settles_at(4);
  run({"xrandr", "--fb", "1280x720"}, x->env());
  ASSERT_TRUE(eventually([&] { return sink.size() >= 5; }));
  EXPECT_TRUE(sink.at(4).keyframe);
  testing::H264Decoder fresh;
  auto pic = fresh.decode(sink.at(4).data);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 1280);
  EXPECT_EQ(pic->height, 720);
  EXPECT_EQ(enc.stats().opens, 2u);
}

TEST_F(EncoderTest, SwitchDisplayEncodesTheOtherMonitor) {
  x.reset();
  x = velmora::testing::Xvfb::start("2560x1080x24");
  ASSERT_TRUE(x);
  ASSERT_EQ(run({"xrandr", "--setmonitor", "A", "1280/338x1080/286+0+0", "none"}, x->env()).status,
            0);
  ASSERT_EQ(
      run({"xrandr", "--setmonitor", "B", "1280/338x720/190+1280+0", "none"}, x->env()).status, 0);
  ASSERT_EQ(run({"xsetroot", "-solid", "#ffffff"}, x->env()).status, 0);
  hub = CaptureHub::create({false, x->display()});
  auto enc = start_encoder_thread(hub, sink.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  ASSERT_TRUE(eventually([&] { return sink.size() >= 1; }));
  const std::size_t before = sink.size();
  enc.commands().send(SwitchDisplayCommand{1});
  // A key frame of the other monitor follows (then its repeats): look at every new picture.
  std::size_t next = before;
  ASSERT_TRUE(eventually([&] {
    for (; next < sink.size(); ++next) {
      const auto f = sink.at(next);
      if (testing::has_idr(f.data) &&
          testing::H264Decoder().decode(f.data).value_or(testing::Picture{}).height == 720)
        return true;
    }
    return false;
  }));
}

// Each encoded picture carries the time its capture began, not the encoder's tick: pictures of
// the test pattern change at every capture, and an encoder slower than the capture takes a new
// one at each tick.
TEST(EncoderThread, EncodedPicturesCarryTheirCaptureTime) {
  using SteadyClock = std::chrono::steady_clock;
  auto hub = CaptureHub::create({true, ""});
  auto watch = subscribe_display(hub, 0);
  std::mutex m;
  std::set<SteadyClock::time_point> captured;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      if (auto f = watch.take_latest_frame()) {
        std::lock_guard lock(m);
        captured.insert(f->captured_at);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  Collector sink;
  std::vector<SteadyClock::time_point> handed;
  FrameSink timed = [&, inner = sink.sink()](EncodedFrame&& f) mutable {
    handed.push_back(SteadyClock::now());
    return inner(std::move(f));
  };
  std::optional<EncoderThread> enc = start_encoder_thread(hub, std::move(timed));
  ASSERT_TRUE(enc->commands().send(StartCommand{{1000000, 5}, 0}));
  EXPECT_TRUE(eventually([&] { return sink.size() >= 6; }));
  enc.reset();  // joins the thread
  stop = true;
  watcher.join();
  std::lock_guard lock(m);
  for (std::size_t i = 0; i < sink.size(); ++i) {
    const auto at = sink.at(i).at;
    EXPECT_TRUE(captured.contains(at)) << i;
    EXPECT_LT(at, handed[i]) << i;
    if (i > 0) {
      EXPECT_GT(at, sink.at(i - 1).at) << i;
    }
  }
}

TEST(H264Encoder, SizesAndRates) {
  EXPECT_EQ(H264Encoder::open(641, 480, {}).error().full(), "frame size must be even, got 641x480");
  auto enc = H264Encoder::open(640, 480, {750000, 30});
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> picture(640 * 480 * 4, 200);
  EXPECT_FALSE(enc->encode(std::span(picture).first(100), false));
  auto key = enc->encode(picture, true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(testing::has_idr(*key));
  ASSERT_TRUE(enc->set_rate({300000, 5}));
  ASSERT_TRUE(enc->set_rate({750000, 30}));
  EXPECT_EQ(enc->rate(), (Rate{750000, 30}));
  picture[4000] = 0;
  auto next = enc->encode(picture, false);
  ASSERT_TRUE(next);
  EXPECT_FALSE(testing::has_idr(*next));
}

// The conversion is BT.601 at limited range; the stream says so, so a player does not take HD
// pictures as BT.709.
TEST(H264Encoder, SequenceParameterSetSaysBt601LimitedRange) {
  for (auto [w, h] : {std::pair{640u, 480u}, std::pair{1920u, 1080u}}) {
    auto enc = H264Encoder::open(w, h, {750000, 30});
    ASSERT_TRUE(enc);
    std::vector<std::uint8_t> picture(std::size_t{w} * h * 4, 90);
    auto key = enc->encode(picture, true);
    ASSERT_TRUE(key);
    auto sps = testing::find_sps(*key);
    ASSERT_TRUE(sps) << w << "x" << h;
    auto colour = testing::sps_colour(*sps);
    ASSERT_TRUE(colour) << w << "x" << h;
    // SMPTE 170M (BT.601 525) primaries, transfer and matrix; unspecified video format.
    EXPECT_EQ(*colour, (testing::SpsColour{true, 5, false, true, 6, 6, 6})) << w << "x" << h;
  }
}

}  // namespace
}  // namespace velmora::video
