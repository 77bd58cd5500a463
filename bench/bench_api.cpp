// The loopback host API: status polls over one kept-alive connection, the guard's refusal, and
// the listener's memory with idle connections.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "agent/api/host_ui.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/state/config.hpp"

#include "process_stats.hpp"

namespace {

using velmora::bench::resident_bytes;

using namespace velmora;
namespace net = boost::asio;
using net::ip::tcp;

struct Listener {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmora-bench-api-" + std::to_string(::getpid()));
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>(4, 2);
  std::shared_ptr<state::AgentState> state;
  api::HostUi ui;

  Listener() {
    std::filesystem::create_directories(dir / "web");
    auto config = state::new_config();
    if (!config) std::abort();
    auto st = state::new_agent_state(std::move(*config), dir / "agent.json",
                                     "wss://s.example/ws/agent", {}, std::nullopt, {});
    if (!st) std::abort();
    state = *st;
    api::ApiState a;
    a.state = state;
    a.ui_token = std::make_shared<const std::string>(*api::random_hex_token());
    a.pool = &rt->blocking_pool();
    api::Routes routes;
    api::add_host_routes(routes);
    api::HostUiLaunch launch{dir / "web", std::nullopt, std::nullopt, 0, {}};
    auto started =
        net::co_spawn(rt->executor(), api::start_host_ui(rt->executor(), launch, a, routes),
                      net::use_future)
            .get();
    if (!started) std::abort();
    ui = *started;
  }
  ~Listener() {
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string request(bool token) const {
    std::string r =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui.port) + "\r\n";
    if (token) r += "x-velmora-token: " + ui.token + "\r\n";
    return r + "\r\n";
  }
};

// Reads one reply with a Content-Length from a kept-alive connection.
void read_reply(tcp::socket& s, std::string& buf) {
  auto end = net::read_until(s, net::dynamic_buffer(buf), "\r\n\r\n");
  auto at = buf.find("Content-Length: ");
  std::size_t length = at == std::string::npos ? 0 : std::stoul(buf.substr(at + 16));
  while (buf.size() < end + length) {
    char chunk[65536];
    buf.append(chunk, s.read_some(net::buffer(chunk)));
  }
  buf.erase(0, end + length);
}

void polls(benchmark::State& st, bool token) {
  Listener l;
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::address_v4::loopback(), l.ui.port});
  const std::string req = l.request(token);
  std::string buf;
  for (auto _ : st) {
    net::write(s, net::buffer(req));
    read_reply(s, buf);
  }
  st.SetItemsProcessed(st.iterations());
}

// GET /api/status with the token, one request after the other on one connection.
void BM_StatusKeepAlive(benchmark::State& st) {
  polls(st, true);
}
BENCHMARK(BM_StatusKeepAlive)->UseRealTime()->MinTime(2.0);

// The same request without the token: the guard's 401.
void BM_GuardRefusal(benchmark::State& st) {
  polls(st, false);
}
BENCHMARK(BM_GuardRefusal)->UseRealTime()->MinTime(2.0);

// The listener's resident memory for 100 connections that send nothing (the clients' sockets
// live in the kernel, so the growth is the server's).
void BM_IdleConnectionsMemory(benchmark::State& st) {
  Listener l;
  net::io_context io;
  for (auto _ : st) {
    const long before = resident_bytes();
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 100; ++i) {
      idle.emplace_back(io);
      idle.back().connect({net::ip::address_v4::loopback(), l.ui.port});
    }
    // Let the server accept them all and start waiting for their headers.
    ::usleep(300000);
    const long after = resident_bytes();
    st.counters["bytes_per_connection"] = static_cast<double>(after - before) / 100.0;
    st.counters["resident_growth_kib"] = static_cast<double>(after - before) / 1024.0;
  }
}
BENCHMARK(BM_IdleConnectionsMemory)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
