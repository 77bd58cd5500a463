// The host API under load: latency of POST /api/otp/refresh and GET /api/status while 32 company
// calls hang on a company server that accepts and never answers, and 4 viewers fetch slowly from
// company storage (HTTPS, the Python storage server) on the same runtime. Reports p50 and p99 of
// each route, and the process's memory and threads meanwhile.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "agent/api/host_ui.hpp"
#include "agent/api/org_routes.hpp"
#include "agent/files/tests/harness.hpp"
#include "agent/org/org.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/testing/silent_server.hpp"
#include "platform/testing/script_server.hpp"

#include "process_stats.hpp"

namespace {

using velmora::bench::rss_mib;
using velmora::bench::threads;

using namespace velmora;
namespace net = boost::asio;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

using agent_testing::SilentServer;

void read_reply(tcp::socket& s, std::string& buf) {
  auto end = net::read_until(s, net::dynamic_buffer(buf), "\r\n\r\n");
  auto at = buf.find("Content-Length: ");
  if (at == std::string::npos) at = buf.find("content-length: ");
  std::size_t length = at == std::string::npos ? 0 : std::stoul(buf.substr(at + 16));
  while (buf.size() < end + length) {
    char chunk[65536];
    buf.append(chunk, s.read_some(net::buffer(chunk)));
  }
  buf.erase(0, end + length);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

void BM_RoutesWhileCompanyHangsAndViewersFetch(benchmark::State& state) {
  velmora::testing::TempDir dir;
  auto rt = std::make_unique<runtime::Runtime>();
  SilentServer silent;
  std::filesystem::create_directories(dir.path() / "web");
  std::filesystem::create_directories(dir.path() / "pki");
  velmora::testing::ScriptServer storage("agent/files/tests/storage_server.py",
                                         {(dir.path() / "pki").string()});
  auto config = state::new_config();
  if (!config) std::abort();
  const std::string company = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws/agent";
  auto st = state::new_agent_state(std::move(*config), dir.path() / "agent.json", company, {},
                                   std::nullopt, {});
  if (!st) std::abort();
  std::shared_ptr<state::AgentState> agent = *st;
  agent->init_connection({company, "", false});
  api::ApiState a;
  a.state = agent;
  a.ui_token = std::make_shared<const std::string>(*api::random_hex_token());
  a.pool = &rt->blocking_pool();
  api::Routes routes;
  api::add_host_routes(routes);
  auto org_client = org::org_client(dir.path() / "org-session", std::nullopt);
  auto http = org::api_http_client(std::nullopt);
  if (!org_client || !http) std::abort();
  api::add_org_routes(routes, {*org_client, *http});
  api::HostUiLaunch launch{dir.path() / "web", std::nullopt, std::nullopt, 0, {}};
  auto ui = net::co_spawn(rt->executor(), api::start_host_ui(rt->executor(), launch, a, routes),
                          net::use_future)
                .get();
  if (!ui) std::abort();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(ui->port) + "\r\n";
  const std::string token = "x-velmora-token: " + ui->token + "\r\n";

  // 32 company calls that hang.
  net::io_context io;
  std::vector<tcp::socket> hanging;
  const std::string call = "GET /api/pairings HTTP/1.1\r\n" + host + token + "\r\n";
  for (int i = 0; i < 32; ++i) {
    hanging.emplace_back(io);
    hanging.back().connect({net::ip::address_v4::loopback(), ui->port});
    net::write(hanging.back(), net::buffer(call));
  }
  // 4 viewers, each with a slow fetch from storage (1 MiB over about 100 s).
  http::ClientOptions co;
  co.ca_file = dir.path() / "pki" / "ca.pem";
  auto fetch_client = http::Client::create(co);
  if (!fetch_client) std::abort();
  std::vector<std::unique_ptr<files::testing::Session>> viewers;
  const std::string root = (dir.path() / "root").string();
  std::filesystem::create_directories(root);
  for (int i = 0; i < 4; ++i) {
    files::testing::Session::Options o;
    o.root = root;
    o.server_url = "wss://127.0.0.1:" + std::to_string(storage.port()) + "/ws/agent";
    o.http = *fetch_client;
    o.id = "viewer-" + std::to_string(i);
    std::filesystem::create_directories(dir.path() / o.id);
    viewers.push_back(std::make_unique<files::testing::Session>(*rt, dir.path() / o.id, o));
    viewers.back()->send(protocol::file_msg::FetchStart{
        1,
        "https://127.0.0.1:" + std::to_string(storage.port()) + "/api/storage/file/" +
            std::string(64, '0'),
        root + "/fetched-" + std::to_string(i), 1 << 20, std::nullopt});
  }
  for (int i = 0; i < 10000 && silent.accepted() < 32; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  tcp::socket s(io);
  s.connect({net::ip::address_v4::loopback(), ui->port});
  const std::string otp =
      "POST /api/otp/refresh HTTP/1.1\r\n" + host + token + "Content-Length: 0\r\n\r\n";
  const std::string status = "GET /api/status HTTP/1.1\r\n" + host + token + "\r\n";
  std::vector<double> otp_ms, status_ms;
  std::string buf;
  double peak_rss = 0;
  long peak_threads = 0;
  for (auto _ : state) {
    for (const auto* req : {&otp, &status}) {
      const auto t0 = Clock::now();
      net::write(s, net::buffer(*req));
      read_reply(s, buf);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (req == &otp ? otp_ms : status_ms).push_back(ms);
    }
    peak_rss = std::max(peak_rss, rss_mib());
    peak_threads = std::max(peak_threads, threads());
  }
  state.counters["company_calls_waiting"] = static_cast<double>(silent.accepted());
  state.counters["otp_p50_ms"] = percentile(otp_ms, 0.5);
  state.counters["otp_p99_ms"] = percentile(otp_ms, 0.99);
  state.counters["status_p50_ms"] = percentile(status_ms, 0.5);
  state.counters["status_p99_ms"] = percentile(status_ms, 0.99);
  state.counters["rss_mib"] = peak_rss;
  state.counters["threads"] = static_cast<double>(peak_threads);
  viewers.clear();
  rt.reset();
}
BENCHMARK(BM_RoutesWhileCompanyHangsAndViewersFetch)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
