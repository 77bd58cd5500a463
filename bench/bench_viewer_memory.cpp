// Memory that comes back: bursts of eight viewers admitted one after another onto the moving test
// pattern (1280 x 720, the real media facilities, aiortc viewers on 127.0.0.1), held a few
// seconds, then closed, again and again; the agent's RSS after each burst's close is printed.
// VELMORA_BENCH_HEAP picks the heap's handling: "default" (glibc's own), "mmap" (the agent's
// keep_large_blocks_out_of_heap at start), "trim" (the agent's return_free_heap when the last
// session leaves the registry), "both".
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/desktop/tests/x_fixture.hpp"
#include "agent/facilities/facilities.hpp"
#include "agent/session/testing/harness.hpp"
#include "platform/heap.hpp"

#include "process_stats.hpp"

namespace {

using velmora::bench::rss_mib;
using velmora::bench::threads;

using namespace velmora::session::testing;

std::string heap_mode() {
  const char* m = std::getenv("VELMORA_BENCH_HEAP");
  return m ? m : "default";
}

void BM_ViewerBursts(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  const int bursts = static_cast<int>(state.range(1));
  const bool trim = heap_mode() == "trim" || heap_mode() == "both";
  velmora::desktop::testing::Xvfb x;
  for (auto _ : state) {
    AgentOptions o;
    velmora::facilities::add_media_facilities(o.facilities, x.display());
    o.flags = {.test_pattern = true};
    o.manual_clock = false;
    // The agent's own hook: the heap is trimmed once the last session has left.
    if (trim) o.sessions_gone = [] { velmora::platform::return_free_heap(); };
    o.tune = [viewers](velmora::state::AgentConfig& c) {
      c.settings.max_viewers = static_cast<std::uint32_t>(viewers) + 1;
    };
    ServerAgent agent(std::move(o));
    std::printf("heap=%s start rss_mib=%.1f threads=%ld\n", heap_mode().c_str(), rss_mib(),
                threads());
    double peak = 0, last = 0, first = 0;
    // A viewer that is not admitted, or a session that does not end, is an error of the bench,
    // which stops: the figures would not be those of the viewers asked for.
    for (int b = 0; b < bursts; ++b) {
      std::vector<std::unique_ptr<Peer>> open;
      std::vector<std::string> ids;
      for (int i = 0; i < viewers; ++i) {
        ids.push_back("burst-" + std::to_string(b) + "-" + std::to_string(i));
        open.push_back(agent.connect(ids.back(), true, {}));
        if (auto missed = admission(agent, ids.back(), *open.back()); !missed.empty()) {
          state.SkipWithError(("viewer " + ids.back() + ": " + missed).c_str());
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const double held = rss_mib();
      peak = std::max(peak, held);
      for (auto& v : open)
        send(*v, {{"type", "close"}, {"reason", "ended"}});
      for (const auto& id : ids) {
        if (!eventually([&] { return agent.state().session_snapshot(id) == std::nullopt; })) {
          state.SkipWithError(("session " + id + " did not end after its close").c_str());
          return;
        }
        agent.forget(id);
      }
      open.clear();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      last = rss_mib();
      if (b == 0) first = last;
      std::printf("heap=%s burst=%d held_rss_mib=%.1f closed_rss_mib=%.1f threads=%ld\n",
                  heap_mode().c_str(), b + 1, held, last, threads());
      std::fflush(stdout);
    }
    state.counters["first_closed_rss_mib"] = first;
    state.counters["last_closed_rss_mib"] = last;
    state.counters["peak_rss_mib"] = peak;
    state.counters["threads"] = static_cast<double>(threads());
  }
}
BENCHMARK(BM_ViewerBursts)->Args({8, 8})->Iterations(1)->Unit(benchmark::kSecond);

// The console's report; remembers whether a run ended in an error.
class Report : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      failed = failed || r.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (heap_mode() == "mmap" || heap_mode() == "both")
    velmora::platform::keep_large_blocks_out_of_heap();
  benchmark::Initialize(&argc, argv);
  Report report;
  benchmark::RunSpecifiedBenchmarks(&report);
  benchmark::Shutdown();
  return report.failed ? 1 : 0;
}
