// The video path at 1080p: our BGRX to I420 conversion against libyuv's ARGBToI420 on the same
// picture; capture (damaged rows of the shared segment, converted), encode and packetize of a
// scrolling desktop on Xvfb against OpenH264's own time for the same pictures, one after another
// and with the agent's capture and encoder threads side by side; the time from a
// change drawn on the screen to its RTP packets; the process's CPU share on a still screen once
// its four encodes are done; and what a second viewer of the same display costs. The figures
// are printed again at the end, one per line.
#include <malloc.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <libyuv/convert.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "agent/video/convert.hpp"
#include "agent/video/encoder_thread.hpp"
#include "agent/video/h264_encoder.hpp"
#include "platform/testing/xvfb.hpp"
#include "rtc/h264.hpp"

#include "process_stats.hpp"

namespace velmora::video {
namespace {

using velmora::bench::rss_mib;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::testing::eventually;
using velmora::testing::run;

constexpr std::uint32_t kW = 1920, kH = 1080;

rtc::RtpPacketizer packetizer(std::uint32_t ssrc) {
  return rtc::RtpPacketizer(1200, 102, ssrc, 1, 90000);
}

// A desktop-like picture in the X server's B,G,R,X: flat panels, a gradient and lines of
// "text" blocks.
std::vector<std::uint8_t> desktop_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.data() + (std::size_t{y} * w + x) * 4;
      const bool text =
          (y % 18) < 12 && x > 300 && x < 1700 && ((x / 7 + y / 18) % 5) != 0 && (rng() & 3) == 0;
      const std::uint8_t base = x < 300 ? 60 : 240;
      px[0] = text ? 30 : base;
      px[1] = text ? 20 : static_cast<std::uint8_t>(base - y * 40 / h);
      px[2] = text ? 20 : base;
      px[3] = 0;
    }
  return p;
}

std::vector<std::uint8_t> i420_of(const std::vector<std::uint8_t>& bgrx) {
  std::vector<std::uint8_t> out(kW * kH * 3 / 2);
  to_i420(PixelLayout::Bgrx, bgrx.data(), kW * 4, kW, kH, out.data(), out.data() + kW * kH,
          out.data() + kW * kH * 5 / 4);
  return out;
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Ours and libyuv's ARGBToI420 (its "ARGB" is the same B,G,R,X byte order) in turn on the same
// picture, so that both see the same load of the machine; the medians of each.
void BM_ConvertAgainstLibyuv(benchmark::State& state) {
  const auto bgrx = desktop_picture(kW, kH);
  std::vector<std::uint8_t> ours(kW * kH * 3 / 2), theirs(ours.size());
  std::vector<double> ours_ms, theirs_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    to_i420(PixelLayout::Bgrx, bgrx.data(), kW * 4, kW, kH, ours.data(), ours.data() + kW * kH,
            ours.data() + kW * kH * 5 / 4);
    auto t1 = Clock::now();
    libyuv::ARGBToI420(bgrx.data(), kW * 4, theirs.data(), kW, theirs.data() + kW * kH, kW / 2,
                       theirs.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
    ours_ms.push_back(ms(t1 - t0));
    theirs_ms.push_back(ms(t2 - t1));
  }
  std::size_t differ = 0;
  for (std::size_t i = 0; i < ours.size(); ++i)
    differ += ours[i] != theirs[i];
  state.counters["ours_ms"] = median(ours_ms);
  state.counters["libyuv_ms"] = median(theirs_ms);
  state.counters["ours/libyuv"] = median(ours_ms) / median(theirs_ms);
  state.counters["differing_bytes"] = static_cast<double>(differ);
  state.counters["bytes"] = static_cast<double>(ours.size());
}
BENCHMARK(BM_ConvertAgainstLibyuv)->Iterations(2000)->Unit(benchmark::kMillisecond);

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

// What the capture thread and one encoder thread do for each picture of a scrolling screen,
// in turn: the damaged rows grabbed and converted into a picture, encoded and packetized;
// against the same pictures encoded alone.
void BM_PipelineScrolling(benchmark::State& state) {
  auto x = velmora::testing::Xvfb::start("1920x1080x24");
  if (!x) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  const auto pictures = scrolled_pictures(30);
  std::vector<std::vector<std::uint8_t>> i420;
  for (const auto& p : pictures)
    i420.push_back(i420_of(p));
  Painter painter(x->display());
  const ScreenSource source{false, x->display()};
  DisplayCapture capture(source);
  const auto displays = capture.grabber().displays();
  auto encoder = H264Encoder::open(kW, kH, {3000000, 30});
  auto reference = H264Encoder::open(kW, kH, {3000000, 30});
  if (!displays || !encoder || !reference) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto rtp = packetizer(7);
  (void)capture.capture((*displays)[0], 0);
  Clock::duration pipeline{}, encode_only{}, grab{}, encode_in_pipeline{};
  std::size_t frames = 0, packets = 0, unchanged = 0;
  std::uint64_t serial = 0;
  for (auto _ : state) {
    const std::size_t i = frames % pictures.size();
    state.PauseTiming();
    painter.put(pictures[i], kW, kH);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto frame = capture.capture((*displays)[0], 0);
    const auto t_grab = Clock::now();
    auto au = encoder->encode_i420((*frame)->i420, frames == 0);
    packets += rtp.packetize(*au, 3000).size();
    const auto t1 = Clock::now();
    unchanged += (*frame)->serial == serial;
    serial = (*frame)->serial;
    state.PauseTiming();
    const auto r0 = Clock::now();
    auto ref = reference->encode_i420(i420[i], frames == 0);
    encode_only += Clock::now() - r0;
    benchmark::DoNotOptimize(ref);
    state.ResumeTiming();
    pipeline += t1 - t0;
    grab += t_grab - t0;
    encode_in_pipeline += t1 - t_grab;
    ++frames;
  }
  const double p = std::chrono::duration<double>(pipeline).count();
  const double e = std::chrono::duration<double>(encode_only).count();
  const double n = static_cast<double>(frames);
  state.counters["fps"] = n / p;
  state.counters["encode_only_fps"] = n / e;
  state.counters["pipeline/encode"] = p / e;
  state.counters["capture_ms"] = ms(grab) / n;
  state.counters["encode_ms"] = ms(encode_only) / n;
  state.counters["pipeline_encode_ms"] = ms(encode_in_pipeline) / n;
  state.counters["packets/frame"] = static_cast<double>(packets) / n;
  state.counters["missed_changes"] = static_cast<double>(unchanged);
}
BENCHMARK(BM_PipelineScrolling)->Iterations(150)->Unit(benchmark::kMillisecond);

// The grab alone of a screen that changed everywhere: the server's copy into the segment.
void BM_GrabScrolling(benchmark::State& state) {
  auto x = velmora::testing::Xvfb::start("1920x1080x24");
  if (!x) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  const auto pictures = scrolled_pictures(4);
  Painter painter(x->display());
  ScreenGrabber grabber({false, x->display()});
  const MonitorRect screen{0, 0, kW, kH};
  (void)grabber.grab_rows(screen);
  std::size_t i = 0, partial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    painter.put(pictures[i++ % pictures.size()], kW, kH);
    state.ResumeTiming();
    auto rows = grabber.grab_rows(screen);
    partial += !rows || rows->changed.last - rows->changed.first != kH;
  }
  state.counters["partial_grabs"] = static_cast<double>(partial);
}
BENCHMARK(BM_GrabScrolling)->Iterations(100)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process's threads by name: how many, and their CPU seconds.
struct ThreadUse {
  double cpu = 0;
  std::size_t count = 0;
};
std::map<std::string, ThreadUse> thread_use() {
  std::map<std::string, ThreadUse> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name, stat;
    std::getline(std::ifstream(base + "/comm"), name);
    std::getline(std::ifstream(base + "/stat"), stat);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int f = 3; f <= 15 && rest >> field; ++f) {
      if (f == 14) utime = std::stod(field);
      if (f == 15) stime = std::stod(field);
    }
    out[name].cpu += (utime + stime) / tick;
    ++out[name].count;
  }
  closedir(dir);
  return out;
}

double heap_mib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

struct Frames {
  std::mutex m;
  std::vector<Clock::time_point> seen;  // arrival of each picture's packets
  std::vector<double> took_ms;          // from the encoder's tick to the packets
  rtc::RtpPacketizer rtp = packetizer(9);
  std::size_t packets = 0;
  FrameSink sink() {
    return [this](EncodedFrame&& f) {
      std::lock_guard lock(m);
      packets += rtp.packetize(f.data, 3000).size();
      seen.push_back(Clock::now());
      took_ms.push_back(ms(seen.back() - f.at));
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
  auto enc = start_encoder_thread(hub, frames.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  eventually([&] { return frames.count() >= 4; });
  std::this_thread::sleep_for(300ms);
  double share = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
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
  auto enc = start_encoder_thread(hub, frames.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  eventually([&] { return frames.count() >= 4; });
  std::this_thread::sleep_for(300ms);
  // The hub's side: when each picture was stored.
  std::mutex stored_m;
  std::vector<Clock::time_point> stored;
  auto watch = subscribe_display(hub, 0);
  watch.on_new_frame([&] {
    std::lock_guard lock(stored_m);
    stored.push_back(Clock::now());
  });
  std::vector<double> delays, captured, encoding;
  std::uint32_t colour = 0x102030;
  std::mt19937 rng(5);
  for (auto _ : state) {
    const std::size_t before = frames.count();
    std::size_t stored_before = 0;
    {
      std::lock_guard lock(stored_m);
      stored_before = stored.size();
    }
    colour ^= 0x00ff00;
    const auto t0 = Clock::now();
    painter.fill(colour, 200, 200, 400, 300);
    eventually([&] { return frames.count() > before; }, 5s);
    {
      std::lock_guard lock(frames.m);
      delays.push_back(ms(frames.seen[before] - t0));
      encoding.push_back(frames.took_ms[before]);
    }
    {
      std::lock_guard lock(stored_m);
      if (stored.size() > stored_before) captured.push_back(ms(stored[stored_before] - t0));
    }
    // Let the three repeats pass; start the next change at another phase of the capture tick.
    std::this_thread::sleep_for(200ms + std::chrono::milliseconds(rng() % 33));
  }
  watch.on_new_frame(nullptr);
  std::sort(delays.begin(), delays.end());
  std::sort(captured.begin(), captured.end());
  if (!captured.empty()) state.counters["stored_p50_ms"] = captured[captured.size() / 2];
  state.counters["encoding_p50_ms"] = median(encoding);
  state.counters["p50_ms"] = delays[delays.size() / 2];
  state.counters["p95_ms"] = delays[std::min(delays.size() - 1, delays.size() * 95 / 100)];
}
BENCHMARK(BM_ChangeToPackets)->Iterations(60)->Unit(benchmark::kMillisecond);

// Puts the pictures on the display in turn, 30 a second, on a thread of its own until it goes.
class Scroller {
 public:
  Scroller(const std::string& display, const std::vector<std::vector<std::uint8_t>>& pictures)
      : thread_([this, display, &pictures] {
          Painter painter(display);
          for (std::size_t i = 0; !stop_; ++i) {
            const auto t = Clock::now();
            painter.put(pictures[i % pictures.size()], kW, kH);
            std::this_thread::sleep_until(t + 33ms);
          }
        }) {}
  ~Scroller() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One and then two viewers of a scrolling 1080p display: CPU of the capture thread and of the
// encoder threads, the resident memory a second session adds, and whether the sessions share
// the capture (one "capture-0" thread, one conversion per picture).
void BM_TwoViewers(benchmark::State& state) {
  auto x = velmora::testing::Xvfb::start("1920x1080x24");
  if (!x) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  const auto pictures = scrolled_pictures(30);
  Scroller scroller(x->display(), pictures);
  auto hub = CaptureHub::create({false, x->display()});
  auto share = [](const std::map<std::string, ThreadUse>& a,
                  const std::map<std::string, ThreadUse>& b, const std::string& name,
                  double seconds) {
    auto get = [&](const auto& m) { return m.contains(name) ? m.at(name).cpu : 0.0; };
    return (get(b) - get(a)) / seconds;
  };
  for (auto _ : state) {
    Frames one, two;
    auto first = start_encoder_thread(hub, one.sink());
    first.commands().send(StartCommand{{3000000, 30}, 0});
    eventually([&] { return one.count() >= 10; });
    auto c0 = thread_use();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(4s);
    auto c1 = thread_use();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["1_capture_cpu"] = share(c0, c1, "capture-0", seconds);
    state.counters["1_encoder_cpu"] = share(c0, c1, "encoder", seconds);
    const double rss_one = rss_mib(), heap_one = heap_mib();

    auto second = start_encoder_thread(hub, two.sink());
    second.commands().send(StartCommand{{3000000, 30}, 0});
    eventually([&] { return two.count() >= 10; });
    c0 = thread_use();
    t0 = Clock::now();
    const std::size_t one_before = one.count(), two_before = two.count();
    std::this_thread::sleep_for(4s);
    c1 = thread_use();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["2_capture_cpu"] = share(c0, c1, "capture-0", seconds);
    state.counters["2_encoders_cpu"] = share(c0, c1, "encoder", seconds);
    state.counters["2_fps_each"] =
        static_cast<double>(one.count() - one_before + two.count() - two_before) / 2 / seconds;
    state.counters["session_rss_mib"] = rss_mib() - rss_one;
    state.counters["session_heap_mib"] = heap_mib() - heap_one;
    const auto threads = thread_use();
    const std::size_t capture_threads =
        threads.contains("capture-0") ? threads.at("capture-0").count : 0;
    state.counters["capture_threads"] = static_cast<double>(capture_threads);
    // For comparison: one OpenH264 encoder of the same pictures on its own.
    const double heap_before = heap_mib();
    {
      auto alone = H264Encoder::open(kW, kH, {3000000, 30});
      for (std::size_t i = 0; i < 10 && alone; ++i)
        (void)alone->encode_i420(i420_of(pictures[i]), i == 0);
      state.counters["encoder_heap_mib"] = heap_mib() - heap_before;
    }
  }
}
BENCHMARK(BM_TwoViewers)->Iterations(1)->Unit(benchmark::kMillisecond);

// The agent's own capture thread and encoder thread side by side on a screen scrolled 30 times a
// second: the CPU time of each thread for each picture the capture thread stores (grab and
// conversion; encoding and packetizing, skipped pictures included), against the same pictures
// encoded alone, one after another, on this thread (the mean of each call, as in the pipeline
// bench). The slower of the two threads sets the pace.
void BM_ThreadedScrolling(benchmark::State& state) {
  auto x = velmora::testing::Xvfb::start("1920x1080x24");
  if (!x) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  const auto pictures = scrolled_pictures(30);
  std::vector<double> alone_ms;
  {
    auto alone = H264Encoder::open(kW, kH, {3000000, 30});
    if (!alone) {
      state.SkipWithError("set-up failed");
      return;
    }
    for (std::size_t i = 0; i < 3 * pictures.size(); ++i) {
      const auto picture = i420_of(pictures[i % pictures.size()]);
      const auto t0 = Clock::now();
      auto au = alone->encode_i420(picture, i == 0);
      benchmark::DoNotOptimize(au);
      alone_ms.push_back(ms(Clock::now() - t0));
    }
  }
  Scroller scroller(x->display(), pictures);
  auto hub = CaptureHub::create({false, x->display()});
  std::atomic<std::size_t> stored{0};
  auto watch = subscribe_display(hub, 0);
  watch.on_new_frame([&] { ++stored; });
  Frames frames;
  auto enc = start_encoder_thread(hub, frames.sink());
  enc.commands().send(StartCommand{{3000000, 30}, 0});
  eventually([&] { return frames.count() >= 10; });
  double capture_ms = 0, encoder_ms = 0;
  for (auto _ : state) {
    const auto c0 = thread_use();
    const std::size_t stored_before = stored, sent_before = frames.count();
    std::this_thread::sleep_for(5s);
    const auto c1 = thread_use();
    const std::size_t stored_in = stored - stored_before;
    const std::size_t sent_in = frames.count() - sent_before;
    auto cpu = [](const std::map<std::string, ThreadUse>& m, const std::string& name) {
      return m.contains(name) ? m.at(name).cpu : 0.0;
    };
    if (stored_in == 0 || sent_in == 0) {
      state.SkipWithError("the threads did not capture or encode the scrolling screen");
      break;
    }
    const double n = static_cast<double>(stored_in);
    capture_ms = 1000 * (cpu(c1, "capture-0") - cpu(c0, "capture-0")) / n;
    encoder_ms = 1000 * (cpu(c1, "encoder") - cpu(c0, "encoder")) / n;
    state.counters["pictures"] = n;
    state.counters["sent"] = static_cast<double>(sent_in);
  }
  watch.on_new_frame(nullptr);
  double alone = 0;
  for (double t : alone_ms)
    alone += t / static_cast<double>(alone_ms.size());
  state.counters["capture_cpu_ms"] = capture_ms;
  state.counters["encoder_ms"] = encoder_ms;
  state.counters["alone_ms"] = alone;
  state.counters["encoder/alone"] = encoder_ms / alone;
  state.counters["threaded/encode"] = std::max(capture_ms, encoder_ms) / alone;
}
BENCHMARK(BM_ThreadedScrolling)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps every run's counters and times for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto& m = results_[r.run_name.function_name];
      for (const auto& [name, c] : r.counters)
        m[name] = c.value;
      m["time_ms"] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    auto get = [&](const std::string& bench, const std::string& name) {
      auto b = results_.find(bench);
      if (b == results_.end() || !b->second.contains(name)) return 0.0;
      return b->second.at(name);
    };
    const std::string v = "BM_ConvertAgainstLibyuv";
    std::printf("\nconvert ours/libyuv: %.2f (medians %.3f ms vs %.3f ms per 1080p picture)\n",
                get(v, "ours/libyuv"), get(v, "ours_ms"), get(v, "libyuv_ms"));
    std::printf("libyuv bytes differing from the formulas: %.0f of %.0f\n",
                get(v, "differing_bytes"), get(v, "bytes"));
    const std::string p = "BM_PipelineScrolling";
    std::printf(
        "pipeline/encode: %.3f (capture %.2f ms + encode and packetize %.2f ms, one "
        "after another: %.0f fps; encode alone %.2f ms: %.0f fps)\n",
        get(p, "pipeline/encode"), get(p, "capture_ms"), get(p, "pipeline_encode_ms"),
        get(p, "fps"), get(p, "encode_ms"), get(p, "encode_only_fps"));
    const std::string th = "BM_ThreadedScrolling";
    std::printf(
        "pipeline/encode with the capture and encoder threads side by side: %.3f (CPU a "
        "picture: capture thread %.2f ms, encoder thread %.2f ms; encode alone %.2f ms: the "
        "encoder thread at %.2f times that)\n",
        get(th, "threaded/encode"), get(th, "capture_cpu_ms"), get(th, "encoder_ms"),
        get(th, "alone_ms"), get(th, "encoder/alone"));
    std::printf("grab of a whole changed 1080p screen: %.2f ms\n",
                get("BM_GrabScrolling", "time_ms"));
    const std::string c = "BM_ChangeToPackets";
    std::printf(
        "change to RTP packets p50: %.1f ms (p95 %.1f ms; picture stored p50 %.1f ms, "
        "encoding it p50 %.1f ms)\n",
        get(c, "p50_ms"), get(c, "p95_ms"), get(c, "stored_p50_ms"), get(c, "encoding_p50_ms"));
    std::printf("still screen: %.2f %% of a core\n", 100 * get("BM_StillScreenCpu", "cpu_share"));
    const std::string t = "BM_TwoViewers";
    std::printf("one viewer: capture %.1f %% + encoder %.1f %% of a core\n",
                100 * get(t, "1_capture_cpu"), 100 * get(t, "1_encoder_cpu"));
    std::printf(
        "two viewers: capture %.1f %% + encoders %.1f %% of a core, %.1f pictures/s sent "
        "each (OpenH264 skips some to keep 3 Mbit/s)\n",
        100 * get(t, "2_capture_cpu"), 100 * get(t, "2_encoders_cpu"), get(t, "2_fps_each"));
    std::printf(
        "second viewer's memory: %.1f MiB resident, %.1f MiB of heap in use (an "
        "OpenH264 encoder alone: %.1f MiB of heap)\n",
        get(t, "session_rss_mib"), get(t, "session_heap_mib"), get(t, "encoder_heap_mib"));
    std::printf("capture threads for two viewers: %.0f (capture and conversion shared)\n",
                get(t, "capture_threads"));
  }

 private:
  std::map<std::string, std::map<std::string, double>> results_;
};

}  // namespace
}  // namespace velmora::video

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmora::video::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  benchmark::Shutdown();
}
