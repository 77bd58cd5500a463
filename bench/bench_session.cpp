// The viewer's session through the real signalling path with aiortc viewers on 127.0.0.1: the
// time from the relayed offer to admission by password, and the agent's memory per idle admitted
// session, without media facilities and with the real ones on an Xvfb still screen. The same two
// over the in-process fake peer measure the session alone, without the WebRTC stack, as does the
// memory of a session that a viewer floods while it reads nothing, and how long the host's
// Disconnect takes to end a session whose viewer drips its file channel or floods its control
// channel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/desktop/tests/x_fixture.hpp"
#include "agent/facilities/facilities.hpp"
#include "agent/session/testing/fake_viewer.hpp"
#include "agent/session/testing/file_viewer.hpp"
#include "agent/session/testing/harness.hpp"

#include "process_stats.hpp"

namespace {

using velmora::bench::rss_kib;

using namespace velmora::session::testing;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Offer relayed → auth_challenge → proof (PBKDF2 in the viewer, then the agent's check) →
// admitted (the cursor_shape message, the last of the admission). The viewer's start and its
// gathering are outside the time.
void BM_OfferToAdmittedByPassword(benchmark::State& state) {
  ServerAgent agent;
  int n = 0;
  double challenge_ms = 0, proof_ms = 0;
  for (auto _ : state) {
    const std::string id = "bench-" + std::to_string(n++);
    auto v = agent.connect(id, /*send_offer=*/false);
    const auto t0 = Clock::now();
    agent.push(AgentBase::offer_signal(id, agent.last_offer()));
    if (!v->wait_msg("auth_challenge")) {
      state.SkipWithError("no challenge");
      break;
    }
    challenge_ms += ms_since(t0);
    const auto t1 = Clock::now();
    v->send({{"cmd", "proof"}, {"secret", agent.state().current_otp()}});
    if (!v->wait_msg("cursor_shape")) {
      state.SkipWithError("not admitted");
      break;
    }
    proof_ms += ms_since(t1);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    send(*v, {{"type", "close"}, {"reason", "ended"}});
    agent.wait_bye(id);
    agent.forget(id);
  }
  state.counters["offer_to_challenge_ms"] = challenge_ms / n;
  state.counters["proof_to_admitted_ms"] = proof_ms / n;
}
BENCHMARK(BM_OfferToAdmittedByPassword)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Admits `sessions` viewers that then stay idle, and reports the growth of the agent's memory
// per session once they have settled.
void idle_sessions(benchmark::State& state, AgentOptions options) {
  const int sessions = static_cast<int>(state.range(0));
  options.tune = [sessions](velmora::state::AgentConfig& c) {
    c.settings.max_viewers = static_cast<std::uint32_t>(sessions) + 1;
  };
  for (auto _ : state) {
    ServerAgent agent(std::move(options));
    // One session first, so that what every session shares (hub, threads, caches) is counted
    // once and not per session.
    std::vector<std::unique_ptr<Peer>> viewers;
    viewers.push_back(admit(agent, "idle-0"));
    std::this_thread::sleep_for(1500ms);
    const double base = rss_kib();
    for (int i = 1; i <= sessions; ++i)
      viewers.push_back(admit(agent, "idle-" + std::to_string(i)));
    std::this_thread::sleep_for(1500ms);
    const double grown = rss_kib() - base;
    state.counters["kib_per_session"] = grown / sessions;
    state.counters["rss_mib"] = rss_kib() / 1024.0;
    for (std::size_t i = 0; i < viewers.size(); ++i)
      send(*viewers[i], {{"type", "close"}, {"reason", "ended"}});
    eventually([&] { return agent.state().session_snapshot("idle-0") == std::nullopt; });
    viewers.clear();
    options = {};
  }
}

void BM_IdleSessionMemory_NoMedia(benchmark::State& state) {
  idle_sessions(state, AgentOptions{});
}
BENCHMARK(BM_IdleSessionMemory_NoMedia)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// The real facilities on an Xvfb (1280 x 800) whose screen stays still.
void BM_IdleSessionMemory_XScreen(benchmark::State& state) {
  velmora::desktop::testing::Xvfb x;
  AgentOptions o;
  velmora::facilities::add_media_facilities(o.facilities, x.display());
  o.flags = {};
  o.manual_clock = false;
  idle_sessions(state, std::move(o));
}
BENCHMARK(BM_IdleSessionMemory_XScreen)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// Offer relayed → answer → control channel open → auth_challenge → proof (PBKDF2 here, then the
// agent's check) → admitted, over the fake peer.
void BM_OfferToAdmittedByPassword_FakePeer(benchmark::State& state) {
  FakeAgent f;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string id = "fake-" + std::to_string(n);
    const auto t0 = Clock::now();
    auto v = open_fake(f.agent, *f.peers, n++, id);
    if (!v.control) {
      state.SkipWithError("no peer");
      break;
    }
    v.prove(f.agent.state().current_otp());
    if (!v.wait_msg("cursor_shape")) {
      state.SkipWithError("not admitted");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    v.send({{"type", "close"}, {"reason", "ended"}});
    f.agent.wait_bye(id);
  }
}
BENCHMARK(BM_OfferToAdmittedByPassword_FakePeer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The growth of the agent's memory per idle admitted session over the fake peer, without media.
void BM_IdleSessionMemory_FakePeer(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FakeAgent f(tuned([sessions](velmora::state::AgentConfig& c) {
      c.settings.max_viewers = static_cast<std::uint32_t>(sessions) + 1;
    }));
    std::vector<FakeViewer> viewers;
    auto admit_fake = [&](int i) {
      auto v =
          open_fake(f.agent, *f.peers, static_cast<std::size_t>(i), "idle-" + std::to_string(i));
      if (v.control) v.prove(f.agent.state().current_otp());
      if (!v.control || !v.wait_msg("cursor_shape")) return false;
      viewers.push_back(std::move(v));
      return true;
    };
    if (!admit_fake(0)) {
      state.SkipWithError("not admitted");
      break;
    }
    std::this_thread::sleep_for(500ms);
    const double base = rss_kib();
    for (int i = 1; i <= sessions; ++i)
      if (!admit_fake(i)) {
        state.SkipWithError("not admitted");
        return;
      }
    std::this_thread::sleep_for(500ms);
    state.counters["kib_per_session"] = (rss_kib() - base) / sessions;
    state.counters["rss_mib"] = rss_kib() / 1024.0;
    for (auto& v : viewers)
      v.send({{"type", "close"}, {"reason", "ended"}});
    eventually([&] { return f.agent.state().session_snapshot("idle-0") == std::nullopt; });
  }
}
BENCHMARK(BM_IdleSessionMemory_FakePeer)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// An admitted viewer that floods the session with pings and pointer moves as fast as its send
// window lets it, while it reads nothing of a full control channel. The session's pongs wait in its
// outbox up to the cap; then it stops taking the viewer's messages, which wait in its inbound
// backlog up to the cap; then it pauses reading, so the viewer's window (here 32768 messages held
// by the fake, about 1 MiB) closes. Reports the process's memory growth once the session has
// stopped taking anything and after the viewer went on pushing for 3 s more, checks that it stays
// bounded, and that once the viewer reads again every ping has its pong, in order (and how long the
// session takes to serve the whole flood then).
void BM_FloodingViewerMemory_FakePeer(benchmark::State& state) {
  constexpr std::size_t kWindow = 32768;
  // The outbox and the backlog at their caps (4 MiB of text each), with what each message costs
  // besides, and the viewer's window.
  constexpr double kBoundMib = 48;
  for (auto _ : state) {
    FakeAgent f;
    auto v = open_fake(f.agent, *f.peers, 0, "flood");
    if (v.control) v.prove(f.agent.state().current_otp());
    if (!v.control || !v.wait_msg("cursor_shape")) {
      state.SkipWithError("not admitted");
      break;
    }
    v.sync(0);
    std::this_thread::sleep_for(500ms);
    const double base = rss_kib();
    v.control->hold_reading();
    v.control->set_buffered(velmora::session::kChannelBufferCap + 1);

    const std::string move = R"({"type":"mouse_move","mode":"rel","x":1,"y":1})";
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> pings = 0;
    std::size_t sent_bytes = 0;
    std::thread viewer([&] {
      while (!stop) {
        if (v.control->held() >= kWindow) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const std::string ping = fmt::format(R"({{"type":"ping","t":{}}})", pings + 1);
        v.control->receive(ping);
        v.control->receive(move);
        ++pings;
        sent_bytes += ping.size() + move.size();
      }
    });
    // Stopped: reading paused and nothing more taken for half a second.
    const bool stopped = eventually(
        [&] {
          const auto before = pings.load();
          std::this_thread::sleep_for(500ms);
          return v.control->paused() && pings.load() == before;
        },
        60s);
    const double at_stop = (rss_kib() - base) / 1024;
    std::this_thread::sleep_for(3s);
    const double after_push = (rss_kib() - base) / 1024;
    stop = true;
    viewer.join();
    if (!stopped) {
      state.SkipWithError("the session never stopped taking the flood");
      break;
    }

    const std::uint64_t total = pings;
    // The viewer reads again: the outbox drains, the backlog is taken, reading resumes.
    v.control->read_all();
    std::size_t seen = 0;
    const auto t0 = Clock::now();
    const bool drained = eventually(
        [&] {
          f.agent.clock().advance(5ms);
          return v.control
              ->wait_sent(
                  [&](const std::string& s) {
                    ++seen;
                    auto j = json::parse(s, nullptr, false);
                    return j.value("type", "") == "pong" && j["t"] == total;
                  },
                  seen, 0ms)
              .has_value();
        },
        60s);
    const double drain_ms = ms_since(t0);
    std::uint64_t in_order = 0;
    for (const auto& s : v.control->sent())
      if (auto j = json::parse(s, nullptr, false);
          j.value("type", "") == "pong" && j["t"].get<std::uint64_t>() == in_order + 1)
        ++in_order;
    state.counters["messages"] = static_cast<double>(2 * total);
    state.counters["flood_mib"] = static_cast<double>(sent_bytes) / 1048576.0;
    state.counters["drain_ms"] = drain_ms;
    state.counters["growth_at_stop_mib"] = at_stop;
    state.counters["growth_after_push_mib"] = after_push;
    state.counters["pongs_in_order"] = static_cast<double>(in_order);
    if (!drained || in_order != total) {
      state.SkipWithError("a pong is missing or out of order");
      break;
    }
    if (after_push > kBoundMib || after_push - at_stop > 1) {
      state.SkipWithError("the session's memory grew past its bound");
      break;
    }
    v.send({{"type", "close"}, {"reason", "ended"}});
    f.agent.wait_bye("flood");
  }
}
BENCHMARK(BM_FloodingViewerMemory_FakePeer)->Iterations(1)->Unit(benchmark::kMillisecond);

// The host's Disconnect to the session's end (its peer connection closed), for admitted viewers
// that read nothing: one whose file channel lets a byte through now and then under a hundred
// waiting requests (arg 0), one that floods a full control channel with pings until the session
// stops reading it (arg 1). Reports the median and the 99th percentile over the sessions.
void BM_DisconnectLatency_FakePeer(benchmark::State& state) {
  namespace fm = velmora::protocol::file_msg;
  constexpr int kSessions = 60;
  const bool flood = state.range(0) == 1;
  for (auto _ : state) {
    FakeAgent f;
    std::vector<double> ms;
    for (int n = 0; n < kSessions; ++n) {
      const std::string id = fmt::format("disc-{}", n);
      auto v = f.admit(id);
      if (!v.control) {
        state.SkipWithError("not admitted");
        return;
      }
      std::atomic<bool> stop = false;
      std::thread viewer;
      if (flood) {
        v.control->hold_reading();
        v.control->set_buffered(velmora::session::kChannelBufferCap + 1);
        viewer = std::thread([&] {
          for (std::uint64_t t = 1; !stop; ++t) {
            if (v.control->paused()) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            v.control->receive(fmt::format(R"({{"type":"ping","t":{}}})", t));
          }
        });
        (void)eventually([&] { return v.control->paused(); }, 30s);
      } else {
        auto files = FakeFileViewer::open(*v.peer);
        files.send(fm::Stat{1, "/"});
        (void)files.next();
        files.channel().hold_reading();
        std::size_t buffered = velmora::session::kChannelBufferCap + 65536;
        files.channel().set_buffered(buffered);
        for (std::uint32_t req = 2; req <= 101; ++req)
          files.send(fm::Stat{req, "/"});
        viewer = std::thread([&] {
          while (!stop) {
            files.channel().set_buffered(--buffered);
            std::this_thread::sleep_for(1ms);
          }
        });
      }
      const auto t0 = Clock::now();
      (void)f.agent.state().signal_session(id, velmora::state::host_command::Disconnect{});
      // Looked at every 100 µs: eventually()'s step would be the resolution.
      while (!v.peer->closed() && Clock::now() - t0 < 30s)
        std::this_thread::sleep_for(100us);
      const bool ended = v.peer->closed();
      ms.push_back(ms_since(t0));
      stop = true;
      viewer.join();
      if (!ended) {
        state.SkipWithError("the session did not end");
        return;
      }
      f.agent.wait_bye(id);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["sessions"] = kSessions;
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_DisconnectLatency_FakePeer)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("flooding")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
