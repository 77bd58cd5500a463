// The cost of starting a save when many numbered names are already taken (the free-name scan
// holds the saves' one lock), and of writing chunks through an open save.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host-app/save/names.hpp"
#include "host-app/save/save_state.hpp"
#include "platform/testing/files.hpp"

namespace {

using velmora::host::save::candidate_name;
using velmora::host::save::SaveState;

// Times begin_save in a temporary directory where a given number of candidate names is already
// taken. Like the chunk benchmark below, it first registers the directory under the same label
// that it then saves with. Each save is aborted within its iteration, so open saves do not pile
// up.
void BM_BeginWithTakenNames(benchmark::State& state) {
  velmora::testing::TempDir dir("velmora-bench-save");
  const std::string d = dir.path().string();
  // With an argument of 100, candidates 0 to 99 exist before timing starts; with 0 the directory
  // is empty.
  for (std::int64_t n = 0; n < state.range(0); ++n)
    velmora::testing::write_file(dir.path() / candidate_name("report.pdf", n), "");
  SaveState saves;
  saves.remember_download_dir("main", d);
  for (auto _ : state) {
    auto started = saves.begin_save("main", d, "report.pdf");
    saves.abort_save("main", started->id);
  }
}
BENCHMARK(BM_BeginWithTakenNames)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_WriteChunks(benchmark::State& state) {
  velmora::testing::TempDir dir("velmora-bench-save");
  const std::string d = dir.path().string();
  SaveState saves;
  saves.remember_download_dir("main", d);
  const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 0x5a);
  constexpr int kChunks = 64;
  for (auto _ : state) {
    auto started = saves.begin_save("main", d, "f.bin");
    for (int i = 0; i < kChunks; ++i)
      (void)saves.write_save("main", started->id, chunk);
    saves.abort_save("main", started->id);
  }
  // With 1 MiB chunks an iteration writes 64 MiB. Starting and aborting the save are part of the
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * chunk.size()));
}
BENCHMARK(BM_WriteChunks)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
