// The video path at 1080p: our RGBA to I420 conversion against libyuv; capture, convert, encode
// and packetize of a scrolling desktop on Xvfb against OpenH264's own time for the same pictures;
// the process's CPU share on a still screen once its four encodes are done; and the time from a
// change drawn on the screen to its RTP packets.
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "agent/video/convert.hpp"
#include "agent/video/encoder_thread.hpp"
#include "agent/video/h264_encoder.hpp"
#include "agent/video/rtp.hpp"
#include "platform/testing/xvfb.hpp"

namespace velmora::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::testing::eventually;
using velmora::testing::run;

constexpr std::uint32_t kW = 1920, kH = 1080;

// A desktop-like picture: flat panels, a gradient and lines of "text" blocks.
std::vector<std::uint8_t> desktop_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.data() + (std::size_t{y} * w + x) * 4;
      const bool text =
          (y % 18) < 12 && x > 300 && x < 1700 && ((x / 7 + y / 18) % 5) != 0 && (rng() & 3) == 0;
      const std::uint8_t base = x < 300 ? 60 : 240;
      px[0] = text ? 20 : base;
      px[1] = text ? 20 : static_cast<std::uint8_t>(base - y * 40 / h);
      px[2] = text ? 30 : base;
      px[3] = 255;
    }
  return p;
}

std::vector<std::uint8_t> to_bgrx(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = 0;
  }
  return out;
}

void BM_ConvertOurs(benchmark::State& state) {
  const auto rgba = desktop_picture(kW, kH);
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  for (auto _ : state) {
    rgba_to_i420(rgba, kW, kH, y, u, v);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertOurs)->Unit(benchmark::kMillisecond);

void BM_ConvertLibyuv(benchmark::State& state) {
  const auto rgba = desktop_picture(kW, kH);
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  for (auto _ : state) {
    libyuv::ARGBToI420(rgba.data(), kW * 4, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW,
                       kH);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertLibyuv)->Unit(benchmark::kMillisecond);

// Puts a BGRX picture on the root window, in strips below the request size limit.
class Painter {
 public:
  explicit Painter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(conn_); }
  void put(const std::vector<std::uint8_t>& bgrx, std::uint32_t w, std::uint32_t h) {
    const std::uint32_t rows = 64;
    for (std::uint32_t y = 0; y < h; y += rows) {
      const std::uint32_t n = std::min(rows, h - y);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_,
                    static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(n), 0,
                    static_cast<std::int16_t>(y), 0, 24, n * w * 4,
                    bgrx.data() + std::size_t{y} * w * 4);
    }
    sync();
  }
  void fill(std::uint32_t colour, std::int16_t x, std::int16_t y, std::uint16_t w,
            std::uint16_t h) {
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, screen_->root, gc_, 1, &r);
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
};

// Scrolled copies of the desktop picture, 24 rows further each.
std::vector<std::vector<std::uint8_t>> scrolled_pictures(std::size_t count) {
  const auto tall = desktop_picture(kW, kH + static_cast<std::uint32_t>(count) * 24);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* start = tall.data() + i * 24 * kW * 4;
    out.emplace_back(start, start + std::size_t{kW} * kH * 4);
  }
  return out;
}

void BM_PipelineScrolling(benchmark::State& state) {
  auto x = velmora::testing::Xvfb::start("1920x1080x24");
  if (!x) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  const auto pictures = scrolled_pictures(30);
  std::vector<std::vector<std::uint8_t>> bgrx;
  for (const auto& p : pictures)
    bgrx.push_back(to_bgrx(p));
  Painter painter(x->display());
  ScreenGrabber grabber({false, x->display()});
  const auto displays = grabber.displays();
  auto encoder = H264Encoder::open(kW, kH, {3000000, 30});
  auto packetizer = VideoPacketizer::create(7, h264_codec_params());
  auto reference = H264Encoder::open(kW, kH, {3000000, 30});
  if (!displays || !encoder || !packetizer || !reference) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<std::uint8_t> scaled, y(kW * kH * 3 / 2);
  std::vector<std::vector<std::uint8_t>> i420;
  for (const auto& p : pictures) {
    rgba_to_i420(p, kW, kH, {y.data(), kW * kH}, {y.data() + kW * kH, kW * kH / 4},
                 {y.data() + kW * kH * 5 / 4, kW * kH / 4});
    i420.push_back(y);
  }
  Clock::duration pipeline{}, encode_only{}, grab{}, copy{}, convert{};
  std::size_t frames = 0, packets = 0;
  for (auto _ : state) {
    const std::size_t i = frames % pictures.size();
    state.PauseTiming();
    painter.put(bgrx[i], kW, kH);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto frame = capture_display(grabber, (*displays)[0], 0);
    const auto t_grab = Clock::now();
    scale_frame((*frame)->pixels, kW, kH, kW, kH, scaled);
    const auto t_copy = Clock::now();
    auto au = encoder->encode(scaled, frames == 0);
    auto rtp = packetizer->packetize(*au, Clock::now());
    const auto t1 = Clock::now();
    packets += rtp->size();
    state.PauseTiming();
    const auto r0 = Clock::now();
    auto ref = reference->encode_i420(i420[i], frames == 0);
    encode_only += Clock::now() - r0;
    benchmark::DoNotOptimize(ref);
    const auto c0 = Clock::now();
    rgba_to_i420(scaled, kW, kH, {y.data(), kW * kH}, {y.data() + kW * kH, kW * kH / 4},
                 {y.data() + kW * kH * 5 / 4, kW * kH / 4});
    convert += Clock::now() - c0;
    state.ResumeTiming();
    pipeline += t1 - t0;
    grab += t_grab - t0;
    copy += t_copy - t_grab;
    ++frames;
  }
  const double p = std::chrono::duration<double>(pipeline).count();
  const double e = std::chrono::duration<double>(encode_only).count();
  state.counters["fps"] = static_cast<double>(frames) / p;
  state.counters["encode_only_fps"] = static_cast<double>(frames) / e;
  state.counters["pipeline/encode"] = p / e;
  auto per_frame_ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(frames);
  };
  state.counters["grab_ms"] = per_frame_ms(grab);
  state.counters["copy_ms"] = per_frame_ms(copy);
  state.counters["convert_ms"] = per_frame_ms(convert);
  state.counters["encode_ms"] = per_frame_ms(encode_only);
  state.counters["packets/frame"] = static_cast<double>(packets) / static_cast<double>(frames);
}
BENCHMARK(BM_PipelineScrolling)->Iterations(150)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Frames {
  std::mutex m;
  std::vector<std::pair<Clock::time_point, std::size_t>> seen;  // arrival, packets
  std::optional<VideoPacketizer> packetizer;
  FrameSink sink() {
    return [this](EncodedFrame&& f) {
      std::lock_guard lock(m);
      auto rtp = packetizer->packetize(f.data, f.at);
      seen.emplace_back(Clock::now(), rtp ? rtp->size() : 0);
      return SinkResult::Sent;
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return seen.size();
  }
};

// CPU share of the whole process (capture thread and encoder thread) on a still 1080p screen.
void BM_StillScreenCpu(benchmark::State& state) {
  auto x = velmora::testing::Xvfb::start("1920x1080x24");
  if (!x) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  run({"xsetroot", "-solid", "#3366cc"}, x->env());
  auto hub = CaptureHub::create({false, x->display()});
  Frames frames;
  frames.packetizer.emplace(*VideoPacketizer::create(9, h264_codec_params()));
  auto enc = start_encoder_thread(hub, frames.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  eventually([&] { return frames.count() >= 4; });
  std::this_thread::sleep_for(300ms);
  double share = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    share = (process_cpu_seconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["cpu_share"] = share;
  state.counters["encodes"] = static_cast<double>(frames.count());
}
BENCHMARK(BM_StillScreenCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// From a rectangle drawn on the screen to the RTP packets of the picture that shows it.
void BM_ChangeToPackets(benchmark::State& state) {
  auto x = velmora::testing::Xvfb::start("1920x1080x24");
  if (!x) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  run({"xsetroot", "-solid", "#3366cc"}, x->env());
  Painter painter(x->display());
  auto hub = CaptureHub::create({false, x->display()});
  Frames frames;
  frames.packetizer.emplace(*VideoPacketizer::create(11, h264_codec_params()));
  auto enc = start_encoder_thread(hub, frames.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  eventually([&] { return frames.count() >= 4; });
  std::this_thread::sleep_for(300ms);
  std::vector<double> ms;
  std::uint32_t colour = 0x102030;
  for (auto _ : state) {
    const std::size_t before = frames.count();
    colour ^= 0x00ff00;
    const auto t0 = Clock::now();
    painter.fill(colour, 200, 200, 400, 300);
    eventually([&] { return frames.count() > before; }, 5s);
    {
      std::lock_guard lock(frames.m);
      ms.push_back(
          std::chrono::duration<double, std::milli>(frames.seen[before].first - t0).count());
    }
    // Let the three repeats pass before the next change.
    std::this_thread::sleep_for(200ms);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}
BENCHMARK(BM_ChangeToPackets)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::video

BENCHMARK_MAIN();
