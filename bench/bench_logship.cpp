// The shipping hook's cost per log event and the crash report's build from a real stack.
#include <benchmark/benchmark.h>

#include "agent/telemetry/crashreport.hpp"
#include "agent/telemetry/logship.hpp"

namespace {

using namespace velmora;

void BM_ShipHookEvent(benchmark::State& state) {
  telemetry::logship::LogShipState ship;
  const std::vector<log::Field> fields = {{"peer", "10.0.0.1"}, {"code", "123 456 7890"}};
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    ship.on_event(
        {log::Level::Info, "agent::session", message, fields, std::chrono::system_clock::now()});
    // The queue stays full: every push also pushes out the oldest line.
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShipHookEvent)->Arg(80)->Arg(4000);

void BM_TakeBatch(benchmark::State& state) {
  telemetry::logship::LogShipState ship;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 500; ++i)
      ship.push_log_record({"info", 1, std::string(120, 'x')});
    state.ResumeTiming();
    auto batch = ship.take_log_batch(500, 409600);
    benchmark::DoNotOptimize(telemetry::logship::log_batch_body("velmora-host", "pc", batch));
  }
}
BENCHMARK(BM_TakeBatch);

void BM_CrashReportFromStack(benchmark::State& state) {
  const std::vector<std::string> recent(50, std::string(400, 'r'));
  for (auto _ : state) {
    auto frames = telemetry::crash::clean_frames(telemetry::crash::capture_stack_text());
    auto report =
        telemetry::crash::build_report("panic", "worker", "boom", "agent/x.cpp:1", frames, recent);
    benchmark::DoNotOptimize(telemetry::crash::write_report_json(report));
  }
}
BENCHMARK(BM_CrashReportFromStack);

}  // namespace

BENCHMARK_MAIN();
