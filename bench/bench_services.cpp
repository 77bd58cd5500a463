// Cost of scrubbing diagnostics texts: one typical log line, and a whole bundle's worth of log
// files (3 MiB) read, cut into records and scrubbed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "agent/telemetry/diagnostics.hpp"
#include "agent/telemetry/redact.hpp"
#include "platform/testing/files.hpp"

namespace {

using namespace velmora;
using namespace std::chrono;

// Builds log lines holding a token, a session id and a home path, and times their scrubbing one
// line at a time and through diag_log_files. The index varies the seconds, token, latency and id,
// so the lines of a file differ.
std::string log_line(std::size_t i) {
  return fmt::format(
      "2025-01-31T10:00:{:02}.123456Z  INFO agent::signal_client: connected to "
      "wss://connect.example.net/ws/agent?token=abc{} in {} ms; session "
      "Zx8fQ2mL9pR4tV7wY1bN3cE6hJ0kS5uA{} from /home/owner/.velmora",
      i % 60, i, i % 900, i % 10);
}

void BM_RedactLine(benchmark::State& state) {
  const std::string line = log_line(7);
  for (auto _ : state)
    benchmark::DoNotOptimize(telemetry::redact_text(line, "/home/owner"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RedactLine);

void BM_BundleLogFiles(benchmark::State& state) {
  testing::TempDir dir;
  for (const char* name : {"velmora-host.log.2025-01-31", "velmora-host.log.2025-01-30",
                           "velmora-host.log.2025-01-29"}) {
    std::string text;
    // Adds whole lines until the text has at least 1 MiB, so a file may exceed that by less than
    // one line. The byte rate below counts exactly 1 MiB for each of the three files.
    for (std::size_t i = 0; text.size() < 1048576; ++i)
      text += log_line(i) + "\n";
    testing::write_file(dir.path() / name, text);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(telemetry::diag_log_files(dir.path(), 2025y / 1 / 31, "/home/owner"));
  state.SetBytesProcessed(state.iterations() * 3 * 1048576);
}
BENCHMARK(BM_BundleLogFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
