// The desktop facilities: title classification, one window scan, input event latency.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/desktop/clipboard.hpp"
#include "agent/desktop/fin_guard.hpp"
#include "agent/desktop/input.hpp"
#include "agent/desktop/tests/x_fixture.hpp"

namespace {

using namespace velmora::desktop;
namespace testing = velmora::desktop::testing;

void BM_ClassifyTitle(benchmark::State& state) {
  const std::vector<std::string> titles = {"KB국민은행 - Google Chrome",
                                           "국민은행 채용 - Chrome",
                                           "삼성증권 리서치 센터 보고서 모음 페이지",
                                           "Inbox (3) - someone@example.com - Mozilla Firefox",
                                           "main.cpp - velmora - Visual Studio Code",
                                           "신한카드 로그인",
                                           "Terminal",
                                           "카카오톡"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_title(titles[i++ % titles.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyTitle);

// One scan over 50 mapped windows, none of them financial (the whole list is walked).
void BM_ScanFiftyWindows(benchmark::State& state) {
  testing::Xvfb server;
  testing::Client x(server.display());
  for (int i = 0; i < 50; ++i) {
    xcb_window_t w = x.window(i * 10, i * 5, 200, 100);
    x.set_property(w, "_NET_WM_NAME", "UTF8_STRING", "문서 " + std::to_string(i) + " - Editor");
    x.map(w);
  }
  x.sync();
  WindowScanner scanner(server.display());
  if (!scanner.scan_windows()) state.SkipWithError("scan failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner.scan_windows());
  }
}
BENCHMARK(BM_ScanFiftyWindows)->Unit(benchmark::kMicrosecond);

// From the injection call to the event at a client's window.
void input_latency(benchmark::State& state, bool key) {
  testing::Xvfb server;
  xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t mask[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 800, 600, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_EVENT_MASK, mask);
  xcb_map_window(c, w);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  auto inj = Injector::open(server.display());
  if (!inj) {
    state.SkipWithError("no injector");
    return;
  }
  (void)inj->inject(MouseAbs{10, 10});
  std::int32_t x = 0;
  const std::uint8_t want = key ? XCB_KEY_PRESS : XCB_MOTION_NOTIFY;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (key) {
      (void)inj->inject(Key{"KeyA", true});
    } else {
      (void)inj->inject(MouseAbs{100 + (x++ % 200), 100});
    }
    for (;;) {
      xcb_generic_event_t* e = xcb_wait_for_event(c);
      if (!e) break;
      bool done = (e->response_type & 0x7F) == want;
      free(e);
      if (done) break;
    }
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (key) {
      state.PauseTiming();
      (void)inj->inject(Key{"KeyA", false});
      state.ResumeTiming();
    }
  }
  xcb_disconnect(c);
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p95_us"] = samples[samples.size() * 95 / 100];
  }
}
void BM_KeyLatency(benchmark::State& state) {
  input_latency(state, true);
}
void BM_PointerLatency(benchmark::State& state) {
  input_latency(state, false);
}
BENCHMARK(BM_KeyLatency)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointerLatency)->Unit(benchmark::kMicrosecond);

// 256 Hangul syllables, all outside the layout: typed through the spare keycodes in batches.
void BM_TypeHangulText(benchmark::State& state) {
  testing::Xvfb server;
  auto inj = Injector::open(server.display());
  if (!inj) {
    state.SkipWithError("no injector");
    return;
  }
  std::string text;
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint32_t c = 0xAC00 + (i * 37) % 11172;
    text.push_back(static_cast<char>(0xE0 | (c >> 12)));
    text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  for (auto _ : state) {
    if (!inj->inject(Text{text})) state.SkipWithError("typing failed");
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_TypeHangulText)->UseRealTime()->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU of one idle session's clipboard thread and the owner's thread, as a share of one core.
void BM_ClipboardIdle(benchmark::State& state) {
  testing::Xvfb server;
  auto host = ClipboardHost::open(server.display());
  if (!host) {
    state.SkipWithError("no clipboard");
    return;
  }
  velmora::runtime::Channel<ClipboardUpdate> updates(8);
  auto commands = start_clipboard_thread(std::move(updates.sender), *host);
  testing::Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i"}, server.env(),
                       std::string(100000, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu += process_cpu_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_ClipboardIdle)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
