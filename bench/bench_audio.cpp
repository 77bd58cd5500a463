// Audio: the encode stage per 20 ms frame, and a whole capture session against a private
// PulseAudio server (sound played into the sink until its Opus packet comes out; CPU per thread).
#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "agent/audio/audio.hpp"
#include "agent/audio/detail/encode.hpp"
#include "agent/audio/tests/pulse_server.hpp"

#include "samples.hpp"

namespace {

using velmora::bench::percentile;

using namespace std::chrono_literals;
using namespace velmora::audio;
using Clock = std::chrono::steady_clock;

detail::AudioChunk tone_chunk(std::uint32_t rate, std::uint32_t channels, std::size_t frames,
                              std::size_t start) {
  detail::AudioChunk c{{}, channels, rate};
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v =
        static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * (start + i) / rate));
    for (std::uint32_t ch = 0; ch < channels; ++ch)
      c.samples.push_back(v);
  }
  return c;
}

// One 20 ms chunk through the encode stage; real time per frame is 20 ms.
void BM_EncodeFrame(benchmark::State& st) {
  const auto rate = static_cast<std::uint32_t>(st.range(0));
  const auto channels = static_cast<std::uint32_t>(st.range(1));
  auto enc = detail::Encoder::create();
  if (!enc) return st.SkipWithError("no encoder");
  std::size_t packets = 0;
  const PacketSink sink = [&](OpusPacket&&) { ++packets; };
  std::vector<detail::AudioChunk> chunks;
  for (std::size_t i = 0; i < 50; ++i)
    chunks.push_back(tone_chunk(rate, channels, rate / 50, i * (rate / 50)));
  std::size_t i = 0;
  for (auto _ : st) {
    enc->push(chunks[i], sink);
    i = (i + 1) % chunks.size();
  }
  st.SetLabel(std::to_string(rate) + " Hz " + std::to_string(channels) + " ch");
}
BENCHMARK(BM_EncodeFrame)
    ->Args({48000, 2})
    ->Args({44100, 1})
    ->Args({44100, 2})
    ->Unit(benchmark::kMicrosecond);

struct ThreadCpu {
  std::string name;
  std::uint64_t ns = 0;
};

// Each thread of this process by id: its name and the nanoseconds it has run so far.
std::map<std::string, ThreadCpu> thread_cpu() {
  std::map<std::string, ThreadCpu> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::ifstream sched(task.path() / "schedstat");
    ThreadCpu t;
    std::getline(comm, t.name);
    sched >> t.ns;
    out[task.path().filename().string()] = t;
  }
  return out;
}

// A capture session on a private server. Each iteration plays a 40 ms tone after 260 ms of
// silence; its time is from handing the tone to the server to the first packet that carries
// sound ("from_play": from the moment the player's reported latency says it is played).
void BM_CaptureToPacket(benchmark::State& st) {
  velmora::testing::TempDir dir("velmora-bench-audio");
  auto server = testing::PulseServer::start(dir.path() / "run", {{"main", "float32le", 48000, 2}});
  if (!server) return st.SkipWithError(server.error().full().c_str());

  std::mutex m;
  std::optional<Clock::time_point> sound_packet;
  const PacketSink sink = [&](OpusPacket&& p) {
    // Digital silence encodes to a few bytes; the tone to hundreds.
    if (p.data.size() < 20) return;
    std::lock_guard lock(m);
    if (!sound_packet) sound_packet = Clock::now();
  };
  auto active = std::make_shared<std::atomic<bool>>(true);
  auto pipeline = session_audio_pipeline(true, active, sink);
  if (!pipeline) return st.SkipWithError(pipeline.error().full().c_str());
  // The session's threads, known before the player below brings a PulseAudio thread of its own.
  std::this_thread::sleep_for(500ms);
  std::map<std::string, std::string> session_threads;  // id -> name
  for (const auto& [id, t] : thread_cpu())
    if (t.name == "audio-capture" || t.name == "audio-encode" || t.name == "threaded-ml")
      session_threads[id] = t.name;

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  int err = 0;
  pa_simple* player = pa_simple_new(nullptr, "velmora-bench", PA_STREAM_PLAYBACK, "main",
                                    "bench tone", &spec, nullptr, &attr, &err);
  if (!player) return st.SkipWithError(pa_strerror(err));

  constexpr std::size_t kBlock = 480;  // 10 ms
  const std::vector<float> quiet(kBlock * 2, 0.0f);
  std::vector<float> loud;
  for (std::size_t i = 0; i < kBlock * 4; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000));
    loud.push_back(v);
    loud.push_back(v);
  }
  auto write = [&](const std::vector<float>& d) {
    return pa_simple_write(player, d.data(), d.size() * sizeof(float), &err) == 0;
  };
  // Settle: a second of silence.
  for (int i = 0; i < 100; ++i)
    write(quiet);

  std::vector<double> latencies_ms;
  std::vector<double> from_play_ms;
  const auto cpu0 = thread_cpu();
  const auto wall0 = Clock::now();
  for (auto _ : st) {
    {
      std::lock_guard lock(m);
      sound_packet.reset();
    }
    const pa_usec_t queued = pa_simple_get_latency(player, &err);
    const auto handed = Clock::now();
    const auto played = handed + std::chrono::microseconds(queued);
    write(loud);
    for (int i = 0; i < 26; ++i)
      write(quiet);
    std::optional<Clock::time_point> got;
    {
      std::lock_guard lock(m);
      got = sound_packet;
    }
    if (!got) {
      st.SkipWithError("no packet with sound");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(*got - handed).count();
    latencies_ms.push_back(ms);
    from_play_ms.push_back(std::chrono::duration<double, std::milli>(*got - played).count());
    st.SetIterationTime(std::max(ms, 0.0) / 1000.0);
  }
  const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - wall0).count();
  const auto cpu1 = thread_cpu();
  pa_simple_free(player);

  st.counters["p50_ms"] = percentile(latencies_ms, 0.50);
  st.counters["p95_ms"] = percentile(latencies_ms, 0.95);
  st.counters["from_play_p50_ms"] = percentile(from_play_ms, 0.50);
  st.counters["from_play_p95_ms"] = percentile(from_play_ms, 0.95);
  // CPU of the session's threads as a share of one core over the session.
  std::map<std::string, double> pct;
  double session = 0;
  for (const auto& [id, name] : session_threads) {
    if (!cpu0.count(id) || !cpu1.count(id)) continue;
    const double p = 100.0 * static_cast<double>(cpu1.at(id).ns - cpu0.at(id).ns) / wall_ns;
    pct[name == "threaded-ml" ? "pulse" : name] += p;
    session += p;
  }
  for (const auto& [name, p] : pct)
    st.counters["cpu_pct_" + name] = p;
  st.counters["cpu_pct_session"] = session;
}
BENCHMARK(BM_CaptureToPacket)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
