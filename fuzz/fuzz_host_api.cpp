// Sends arbitrary bytes as requests to the host pages' HTTP server, running in this process on
// 127.0.0.1 with the host routes and a dry-run agent state: framing, the guard and the body
// reader together. In the input "@H" stands for the server's address and "@T" for its token, so
// that requests can get past the guard. Every request must be answered or the connection closed;
// the server must never crash or hang.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/api/host_ui.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/state/config.hpp"
#include "platform/testing/files.hpp"

namespace {

using namespace velmora;

struct Host {
  testing::TempDir dir{"velmora-fuzz-api"};
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>(2, 2);
  std::shared_ptr<state::AgentState> state;
  std::string address;
  std::string token;
  std::uint16_t port = 0;

  Host() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("VELMORA_LOG_DIR", (dir.path() / "logs").c_str(), 1);
    const auto config_path = dir.path() / "cfg" / "agent.json";
    auto config = state::new_config();
    if (!config || !state::save_config(config_path, *config)) std::abort();
    auto st = state::new_agent_state(std::move(*config), config_path, "wss://127.0.0.1:9/ws/agent",
                                     {.dry_run = true}, std::nullopt, {});
    if (!st) std::abort();
    state = std::move(*st);
    state->init_connection({"wss://127.0.0.1:9/ws/agent", "", false});
    testing::write_file(dir.path() / "web" / "host.html", "<p>host</p>");

    api::ApiState a;
    a.state = state;
    auto t = api::random_hex_token();
    if (!t) std::abort();
    token = *t;
    a.ui_token = std::make_shared<const std::string>(token);
    a.pool = &rt->blocking_pool();
    api::Routes routes;
    api::add_host_routes(routes);
    api::HostUiLaunch launch{dir.path() / "web", std::nullopt, std::nullopt, 0, {}};
    // Short waits: an input that stops in the middle of a request ends with its connection.
    launch.limits.header_timeout = std::chrono::milliseconds(500);
    launch.limits.body_timeout = std::chrono::milliseconds(500);
    launch.limits.write_timeout = std::chrono::milliseconds(500);
    auto ui = boost::asio::co_spawn(
                  rt->executor(), api::start_host_ui(rt->executor(), launch, a, std::move(routes)),
                  boost::asio::use_future)
                  .get();
    if (!ui) std::abort();
    port = ui->port;
    address = "127.0.0.1:" + std::to_string(port);
  }
};

Host& host() {
  static Host& h = *new Host();
  return h;
}

std::string expand(std::string_view in, const Host& h) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '@' && i + 1 < in.size() && (in[i + 1] == 'H' || in[i + 1] == 'T')) {
      out += in[i + 1] == 'H' ? h.address : h.token;
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Host& h = host();
  const std::string request =
      expand(std::string_view(reinterpret_cast<const char*>(data), size), h);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(h.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: a refusal
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The server answers and closes; bounded well above its own timeouts.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      std::fprintf(stderr, "the server neither answered nor closed the connection\n");
      std::abort();
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
