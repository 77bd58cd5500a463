// The host API under load, on the runtime that also serves the company calls and the viewers'
// fetches from company storage (HTTPS, the Python storage server):
// - BM_RoutesWhileCompanyHangsAndViewersFetch: latency of POST /api/otp/refresh and GET
//   /api/status while 32 company calls hang on an HTTPS company server that takes them and never
//   answers, and 4 viewers fetch slowly into one folder; each fetched file's SHA-256 is checked.
//   Reports p50 and p99 of each route, and the process's memory and threads meanwhile.
// - BM_StatusWhileFetchWritesToSlowDisk: GET /api/status, asked again and again while one fetch
//   of 4 MiB writes into a folder on a slow disk (the one file thread sleeps the given
//   milliseconds between every piece of work it takes; 0: no sleeps). Reports p50, p99 and the
//   longest answer, and how long the fetch took.
// A reply with another status than 200, or a file that differs, is an error of the benchmark.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "agent/api/host_ui.hpp"
#include "agent/api/org_routes.hpp"
#include "agent/files/tests/harness.hpp"
#include "agent/org/org.hpp"
#include "agent/org/tests/company_server.hpp"
#include "agent/state/agent_state.hpp"
#include "platform/testing/script_server.hpp"

#include "process_stats.hpp"
#include "samples.hpp"

namespace {

using velmora::bench::percentile;
using velmora::bench::rss_mib;
using velmora::bench::threads;

using namespace velmora;
namespace net = boost::asio;
namespace fm = protocol::file_msg;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// What the storage server sends for its kinds "3" and "4": byte i is i * 7 % 251.
std::string storage_pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>(i % 251 * 7 % 251);
  return s;
}

// The Python storage server, its CA written into `dir`.
struct Storage {
  explicit Storage(const std::filesystem::path& dir)
      : server("agent/files/tests/storage_server.py", {dir.string()}), ca(dir / "ca.pem") {}
  std::string url(char kind) const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + "/api/storage/file/" +
           std::string(64, kind);
  }
  velmora::testing::ScriptServer server;
  std::filesystem::path ca;
};

// The host API on `rt`, with the host routes and, given a company client, the company routes.
struct HostApi {
  std::shared_ptr<state::AgentState> agent;
  api::HostUi ui;

  HostApi(runtime::Runtime& rt, const std::filesystem::path& dir, const std::string& server_url,
          std::optional<std::filesystem::path> company_ca) {
    std::filesystem::create_directories(dir / "web");
    auto config = state::new_config();
    if (!config) std::abort();
    auto st = state::new_agent_state(std::move(*config), dir / "agent.json", server_url, {},
                                     std::nullopt, {});
    if (!st) std::abort();
    agent = *st;
    agent->init_connection({server_url, "", false});
    api::ApiState a;
    a.state = agent;
    a.ui_token = std::make_shared<const std::string>(*api::random_hex_token());
    a.pool = &rt.blocking_pool();
    api::Routes routes;
    api::add_host_routes(routes);
    if (company_ca) {
      auto org_client = org::org_client(dir / "org-session", *company_ca);
      auto http = org::api_http_client(*company_ca);
      if (!org_client || !http) std::abort();
      api::add_org_routes(routes, {*org_client, *http});
    }
    api::HostUiLaunch launch{dir / "web", std::nullopt, std::nullopt, 0, {}};
    auto started =
        net::co_spawn(rt.executor(), api::start_host_ui(rt.executor(), launch, a, routes),
                      net::use_future)
            .get();
    if (!started) std::abort();
    ui = *started;
  }
  // A request of `method` and `path` with the page's token, as the connection sends it.
  std::string request(std::string_view method, std::string_view path) const {
    std::string r = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui.port) +
                    "\r\nx-velmora-token: " + ui.token + "\r\n";
    if (method == "POST") r += "Content-Length: 0\r\n";
    return r + "\r\n";
  }
};

// One kept-alive connection to the host API.
class ApiConnection {
 public:
  ApiConnection(net::io_context& io, std::uint16_t port) : s_(io) {
    s_.connect({net::ip::address_v4::loopback(), port});
  }
  // Sends `request` and reads its reply; the reply's status code.
  int ask(const std::string& request) {
    net::write(s_, net::buffer(request));
    auto end = net::read_until(s_, net::dynamic_buffer(buf_), "\r\n\r\n");
    int status = 0;
    if (buf_.starts_with("HTTP/1.1 ")) status = std::atoi(buf_.c_str() + 9);
    auto at = buf_.find("Content-Length: ");
    if (at == std::string::npos) at = buf_.find("content-length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(buf_.substr(at + 16));
    while (buf_.size() < end + length) {
      char chunk[65536];
      buf_.append(chunk, s_.read_some(net::buffer(chunk)));
    }
    buf_.erase(0, end + length);
    return status;
  }

 private:
  tcp::socket s_;
  std::string buf_;
};

// The viewer's messages up to the end of fetch `job`: its FetchEnd or FetchFailed.
std::optional<protocol::FileMsg> fetch_end(files::testing::Session& viewer, std::uint32_t job) {
  for (;;) {
    auto m = viewer.next(std::chrono::seconds(60));
    if (!m) return std::nullopt;
    if (auto* e = std::get_if<fm::FetchEnd>(&m->value); e && e->job == job) return m;
    if (auto* f = std::get_if<fm::FetchFailed>(&m->value); f && f->job == job) return m;
  }
}

// The file pool's one thread sleeps `ms` between every piece of work it takes: a slow disk
// under every write that goes through it.
class SlowDisk {
 public:
  SlowDisk(net::thread_pool& pool, int ms) {
    if (ms <= 0) return;
    thread_ = std::thread([this, &pool, ms] {
      while (!stop_) {
        std::promise<void> slept;
        net::post(pool, [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          slept.set_value();
        });
        slept.get_future().wait();
      }
    });
  }
  ~SlowDisk() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RoutesWhileCompanyHangsAndViewersFetch(benchmark::State& state) {
  velmora::testing::TempDir dir;
  auto rt = std::make_unique<runtime::Runtime>();
  std::filesystem::create_directories(dir.path() / "company");
  org::testing::CompanyServer company(dir.path() / "company");
  std::filesystem::create_directories(dir.path() / "pki");
  Storage storage(dir.path() / "pki");
  if (company.port() == 0 || storage.server.port() == 0)
    return state.SkipWithError("a server did not start");
  // The company server takes the pairings call and never answers it.
  company.on("POST /api/device-pairings", {{"delay", 3600}});
  HostApi host(*rt, dir.path(), "wss://127.0.0.1:" + std::to_string(company.port()) + "/ws/agent",
               company.ca());

  // 32 company calls that hang.
  net::io_context io;
  std::vector<tcp::socket> hanging;
  const std::string call = host.request("GET", "/api/pairings");
  for (int i = 0; i < 32; ++i) {
    hanging.emplace_back(io);
    hanging.back().connect({net::ip::address_v4::loopback(), host.ui.port});
    net::write(hanging.back(), net::buffer(call));
  }
  // 4 viewers, each with a slow fetch of 1 MiB (about 5 s) into the one folder.
  http::ClientOptions co;
  co.ca_file = storage.ca;
  auto fetch_client = http::Client::create(co);
  if (!fetch_client) return state.SkipWithError("no storage client");
  std::vector<std::unique_ptr<files::testing::Session>> viewers;
  std::vector<std::uint32_t> jobs;
  const std::string root = (dir.path() / "root").string();
  std::filesystem::create_directories(root);
  const std::string want = storage_pattern(1 << 20);
  for (int i = 0; i < 4; ++i) {
    files::testing::Session::Options o;
    o.root = root;
    o.server_url = "wss://127.0.0.1:" + std::to_string(storage.server.port()) + "/ws/agent";
    o.http = *fetch_client;
    o.id = "viewer-" + std::to_string(i);
    o.pool = &rt->file_pool();
    std::filesystem::create_directories(dir.path() / o.id);
    viewers.push_back(std::make_unique<files::testing::Session>(*rt, dir.path() / o.id, o));
    auto ready = viewers.back()->ask(fm::FetchStart{
        1, storage.url('4'), root + "/fetched-" + std::to_string(i), want.size(), std::nullopt});
    auto* r = std::get_if<fm::FetchReady>(&ready.value);
    if (!r) return state.SkipWithError("a fetch did not start");
    jobs.push_back(r->job);
  }
  std::size_t waiting = 0;
  for (int i = 0; i < 10000 && waiting < 32; ++i) {
    waiting += company.take().size();
    if (waiting < 32) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ApiConnection api(io, host.ui.port);
  const std::string otp = host.request("POST", "/api/otp/refresh");
  const std::string status = host.request("GET", "/api/status");
  std::vector<double> otp_ms, status_ms;
  double peak_rss = 0;
  long peak_threads = 0;
  for (auto _ : state) {
    for (const auto* req : {&otp, &status}) {
      const auto t0 = Clock::now();
      const int code = api.ask(*req);
      (req == &otp ? otp_ms : status_ms).push_back(ms_since(t0));
      if (code != 200) {
        const auto what =
            (req == &otp ? "otp refresh answered " : "status answered ") + std::to_string(code);
        state.SkipWithError(what.c_str());
        break;
      }
    }
    peak_rss = std::max(peak_rss, rss_mib());
    peak_threads = std::max(peak_threads, threads());
  }
  std::size_t fetching = 0;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    auto row = viewers[i]->row(jobs[i]);
    if (row && row->status == state::TransferStatus::Running) ++fetching;
  }
  std::size_t right = 0;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    auto end = fetch_end(*viewers[i], jobs[i]);
    if (end && std::holds_alternative<fm::FetchEnd>(end->value) &&
        sha256(velmora::testing::read_file(root + "/fetched-" + std::to_string(i))) == sha256(want))
      ++right;
  }
  if (right != viewers.size()) state.SkipWithError("a fetched file is missing or differs");
  state.counters["company_calls_waiting"] = static_cast<double>(waiting);
  state.counters["fetching_at_end"] = static_cast<double>(fetching);
  state.counters["files_right"] = static_cast<double>(right);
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

void BM_StatusWhileFetchWritesToSlowDisk(benchmark::State& state) {
  velmora::testing::TempDir dir;
  // One file thread, as on a machine where the disk is the bottleneck.
  auto rt = std::make_unique<runtime::Runtime>(4, 8, 1);
  std::filesystem::create_directories(dir.path() / "pki");
  Storage storage(dir.path() / "pki");
  if (storage.server.port() == 0) return state.SkipWithError("the storage server did not start");
  const std::string server_url =
      "wss://127.0.0.1:" + std::to_string(storage.server.port()) + "/ws/agent";
  HostApi host(*rt, dir.path() / "agent", server_url, std::nullopt);
  http::ClientOptions co;
  co.ca_file = storage.ca;
  auto fetch_client = http::Client::create(co);
  if (!fetch_client) return state.SkipWithError("no storage client");
  const std::string root = (dir.path() / "root").string();
  std::filesystem::create_directories(root);
  files::testing::Session::Options o;
  o.root = root;
  o.server_url = server_url;
  o.http = *fetch_client;
  o.pool = &rt->file_pool();
  std::filesystem::create_directories(dir.path() / "viewer");
  files::testing::Session viewer(*rt, dir.path() / "viewer", o);
  const std::string want = storage_pattern(4 << 20);
  net::io_context io;
  ApiConnection api(io, host.ui.port);
  const std::string status = host.request("GET", "/api/status");

  std::vector<double> status_ms;
  double fetch_ms = 0;
  bool right = false;
  for (auto _ : state) {
    SlowDisk disk(rt->file_pool(), static_cast<int>(state.range(0)));
    const auto t0 = Clock::now();
    auto ready = viewer.ask(
        fm::FetchStart{1, storage.url('3'), root + "/fetched", want.size(), std::nullopt});
    auto* r = std::get_if<fm::FetchReady>(&ready.value);
    if (!r) return state.SkipWithError("the fetch did not start");
    auto ended =
        std::async(std::launch::async, [&, job = r->job] { return fetch_end(viewer, job); });
    while (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           Clock::now() - t0 < std::chrono::seconds(60)) {
      const auto s0 = Clock::now();
      const int code = api.ask(status);
      status_ms.push_back(ms_since(s0));
      if (code != 200) {
        state.SkipWithError(("status answered " + std::to_string(code)).c_str());
        break;
      }
    }
    auto end = ended.get();
    fetch_ms = ms_since(t0);
    right = end && std::holds_alternative<fm::FetchEnd>(end->value);
  }
  right = right && sha256(velmora::testing::read_file(root + "/fetched")) == sha256(want);
  if (!right) state.SkipWithError("the fetched file is missing or differs");
  state.counters["fetch_ms"] = fetch_ms;
  state.counters["status_asked"] = static_cast<double>(status_ms.size());
  state.counters["status_p50_ms"] = percentile(status_ms, 0.5);
  state.counters["status_p99_ms"] = percentile(status_ms, 0.99);
  state.counters["status_max_ms"] = percentile(status_ms, 1.0);
}
BENCHMARK(BM_StatusWhileFetchWritesToSlowDisk)
    ->Arg(0)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
