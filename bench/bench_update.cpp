// The update download's own cost per byte: hashing with BLAKE2b-512 and writing into the private
// package file, as each received chunk is handled.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "host-app/update/install.hpp"
#include "host-app/update/minisign.hpp"
#include "platform/testing/files.hpp"

namespace {

using namespace velmora::host::update;

void BM_StageChunks(benchmark::State& state) {
  velmora::testing::TempDir dir("velmora-bench-update");
  Installation where{dir.path() / "velmora", {}, {}};
  const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 0x5a);
  constexpr std::size_t kChunks = 256;
  for (auto _ : state) {
    auto staged = StagedPackage::create(where);
    Blake2b512 hash;
    for (std::size_t i = 0; i < kChunks; ++i) {
      (void)hash.update(chunk);
      (void)staged->write(chunk);
    }
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * chunk.size()));
}
BENCHMARK(BM_StageChunks)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
