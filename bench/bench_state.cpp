#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "agent/state/agent_state.hpp"
#include "protocol/json.hpp"

namespace {

using namespace velmora::state;

std::shared_ptr<AgentState> bench_state() {
  AgentConfig c;
  c.device_id = "123456789";
  c.device_secret = std::string(64, 'e');
  c.salt = "AAECAwQFBgcICQoLDA0ODw==";
  for (int i = 0; i < 20; ++i)
    c.saved_devices.push_back({"Device " + std::to_string(i), std::to_string(1000000000 + i)});
  auto path = std::filesystem::temp_directory_path() /
              ("velmora-bench-" + std::to_string(::getpid()) + ".json");
  auto state =
      new_agent_state(std::move(c), path, "wss://s.example/ws/agent", {}, std::nullopt, {});
  if (!state) std::abort();
  auto s = *state;
  s->set_code("1234567890", false, std::nullopt);
  for (int i = 0; i < 4; ++i) {
    auto id = "session-" + std::to_string(i);
    const auto g = s->register_session(id, "10.0.0." + std::to_string(i), "user", "Viewer", {});
    for (std::uint32_t job = 1; job <= 30; ++job)
      s->upsert_transfer(id, g,
                         TransferInfo{"file.bin", job, TransferDirection::Download, 1000, 2000,
                                      TransferStatus::Done, 0, 10});
  }
  return s;
}

// One permanent-password check as a viewer's proof needs it: the key of the candidate
// (100000 PBKDF2 iterations) compared with the stored key.
void BM_PermanentPasswordVerify(benchmark::State& st) {
  auto s = bench_state();
  auto salt = s->auth_salt();
  Key stored = derive_key("Secret123", salt);
  for (auto _ : st) {
    Key candidate = derive_key("Secret123", salt);
    benchmark::DoNotOptimize(velmora::protocol::ct_eq(candidate, stored));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PermanentPasswordVerify)->Unit(benchmark::kMillisecond);

// The host pages' status: gathered from every part of the state (20 saved devices, 4 sessions
// with 30 transfer rows each).
void BM_StatusSnapshot(benchmark::State& st) {
  auto s = bench_state();
  for (auto _ : st)
    benchmark::DoNotOptimize(s->status_snapshot());
}
BENCHMARK(BM_StatusSnapshot)->Unit(benchmark::kMicrosecond);

// The snapshot written as the JSON body the pages read.
void BM_StatusSnapshotJson(benchmark::State& st) {
  auto s = bench_state();
  for (auto _ : st)
    benchmark::DoNotOptimize(velmora::protocol::json::to_string(s->status_snapshot()));
}
BENCHMARK(BM_StatusSnapshotJson)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
