// Reading and writing a typical control message: a pointer move.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "protocol/control.hpp"

namespace {

using velmora::protocol::ControlMessage;
using velmora::protocol::PointerMode;

constexpr std::string_view kMouseMove = R"({"type":"mouse_move","mode":"abs","x":812,"y":455})";

void BM_ReadMouseMove(benchmark::State& state) {
  for (auto _ : state) {
    auto msg = ControlMessage::deserialize(kMouseMove);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMouseMove.size()));
}
BENCHMARK(BM_ReadMouseMove);

void BM_WriteMouseMove(benchmark::State& state) {
  ControlMessage msg{ControlMessage::MouseMove{PointerMode::Abs, 812, 455}};
  for (auto _ : state) {
    // As the session sends it: a fresh buffer of 128 bytes per message.
    std::string out;
    out.reserve(128);
    msg.serialize(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteMouseMove);

}  // namespace

BENCHMARK_MAIN();
