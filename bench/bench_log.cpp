// Cost of logging on the calling thread: an event the filter drops, and an event formatted and
// handed to the writer's queue.
#include <benchmark/benchmark.h>

#include "platform/log_setup.hpp"

namespace {

using namespace velmora;

class NullSink : public log::LineSink {
 public:
  void write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

std::shared_ptr<log::AsyncWriter> writer() {
  static auto w = [] {
    auto w = std::make_shared<log::AsyncWriter>(std::make_unique<NullSink>());
    if (!log::install({log::Filter::defaults(), nullptr, w, false})) std::abort();
    return w;
  }();
  return w;
}

void BM_FilteredOut(benchmark::State& state) {
  writer();
  std::uint64_t i = 0;
  for (auto _ : state)
    log::debug("agent::session", "frame {} sent", ++i);
}
BENCHMARK(BM_FilteredOut);

void BM_FilteredOutStackTarget(benchmark::State& state) {
  writer();
  std::uint64_t i = 0;
  for (auto _ : state)
    log::info("rtc::dtls::record", "record {} sent", ++i);
}
BENCHMARK(BM_FilteredOutStackTarget);

void BM_EnabledIntoQueue(benchmark::State& state) {
  auto w = writer();
  auto dropped = w->dropped();
  std::uint64_t i = 0;
  for (auto _ : state)
    log::info("agent::session", "frame {} sent to viewer {}", ++i, "v1");
  state.counters["dropped"] = static_cast<double>(w->dropped() - dropped);
}
BENCHMARK(BM_EnabledIntoQueue)->Threads(1)->Threads(4);

void BM_EnabledWithFields(benchmark::State& state) {
  auto w = writer();
  auto dropped = w->dropped();
  std::uint64_t i = 0;
  for (auto _ : state) {
    log::event(log::Level::Info, "agent::session", {{"session", "a1b2c3"}, {"frame", ++i}},
               "frame sent");
  }
  state.counters["dropped"] = static_cast<double>(w->dropped() - dropped);
}
BENCHMARK(BM_EnabledWithFields);

}  // namespace

BENCHMARK_MAIN();
