// Company calls over HTTPS: 100 POSTs of the company client to the scripted company server (TLS
// with a test CA, a process of its own), one at a time or ten in flight. Reports this process's
// CPU time per call (the server's is not counted), the first call's time and p50 and p99 of all.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/org/org.hpp"
#include "agent/org/tests/company_server.hpp"

#include "samples.hpp"

namespace {

using velmora::bench::percentile;

using namespace velmora;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Calls {
  std::vector<double> ms;
  std::size_t wrong = 0;  // calls without the scripted answer
};

// `count` calls one after another on the runtime, each timed from its start to its answer.
runtime::Task<Calls> call_in_turn(const org::OrgClient& client, std::string base, int count) {
  Calls out;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto op = org::org_post(client, base, "/api/device-pairings", json{{"device_id", "123456789"}});
    auto got = co_await std::move(op);
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!got || got->value("code", "") != "246810") ++out.wrong;
  }
  co_return out;
}

void BM_HttpsCompanyCalls(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const int total = 100;
  velmora::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "pki");
  org::testing::CompanyServer server(dir.path() / "pki");
  if (server.port() == 0) return state.SkipWithError("the company server did not start");
  server.on("POST /api/device-pairings", {{"status", 200}, {"body", {{"code", "246810"}}}});
  runtime::Runtime rt;
  auto client = org::org_client(dir.path() / "org-session", server.ca());
  if (!client) return state.SkipWithError("no company client");

  std::vector<double> ms;
  std::size_t wrong = 0;
  double cpu = 0, first = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_ms();
    std::vector<std::future<Calls>> runs;
    for (int i = 0; i < in_flight; ++i)
      runs.push_back(net::co_spawn(rt.executor(),
                                   call_in_turn(**client, server.origin(), total / in_flight),
                                   net::use_future));
    for (auto& run : runs) {
      auto calls = run.get();
      if (first == 0 && !calls.ms.empty()) first = calls.ms.front();
      ms.insert(ms.end(), calls.ms.begin(), calls.ms.end());
      wrong += calls.wrong;
    }
    cpu += cpu_ms() - cpu0;
  }
  if (wrong) state.SkipWithError("a company call did not get the scripted answer");
  state.counters["calls"] = static_cast<double>(ms.size());
  state.counters["cpu_ms_per_call"] = ms.empty() ? 0 : cpu / static_cast<double>(ms.size());
  state.counters["first_ms"] = first;
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_HttpsCompanyCalls)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
