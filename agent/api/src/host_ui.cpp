#include "agent/api/host_ui.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address_v4.hpp>

#include "agent/state/agent_state.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"

namespace velmora::api {
namespace {

using asio::ip::tcp;
using runtime::Executor;

// Random ports run from 20000 to 20000 + 11999 = 31999.
constexpr std::uint16_t kRandomPortBase = 20000;
constexpr std::uint16_t kRandomPortSpan = 12000;
constexpr int kRandomPortAttempts = 20;

// Each step runs only while ec is clear, so the first failure is the one returned, and the
// acceptor's destructor closes a half-made socket. Port 0 lets the system choose a free port.
std::expected<tcp::acceptor, boost::system::error_code> bind_loopback(Executor ex,
                                                                      std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor.open(ep.protocol(), ec);
  // Asio opens sockets without close-on-exec; the programs the agent starts hold none of them.
  if (!ec) platform::close_on_exec(acceptor.native_handle());
  // Must come before bind. It lets a restarted agent take its saved port again while old
  // connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

Result<tcp::acceptor> bind_fatal(Executor ex, std::uint16_t port) {
  auto a = bind_loopback(std::move(ex), port);
  if (!a) return std::unexpected(Error(a.error().message()).context("bind host UI port"));
  return std::move(*a);
}

std::optional<tcp::acceptor> bind_random_port(Executor ex) {
  for (int i = 0; i < kRandomPortAttempts; ++i) {
    std::array<std::uint8_t, 2> r{};
    // A failed fill uses up an attempt, so the loop ends even if random bytes never come.
    if (!platform::fill_random(r)) continue;
    // Bytes 0x39 and 0x30 give 0x3039 = 12345; 12345 % 12000 = 345, so the port is 20345.
    auto value = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
    auto port = static_cast<std::uint16_t>(kRandomPortBase + value % kRandomPortSpan);
    if (auto a = bind_loopback(ex, port)) return std::move(*a);
  }
  return std::nullopt;
}

}  // namespace

// Two digits per byte, high half first, make 64 characters. If random bytes cannot be had, the
// error is returned and no token is made.
Result<std::string> random_hex_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto s = platform::fill_random(bytes); !s) return std::unexpected(s.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Accepts one decimal number from 1 to 65535 with optional white space around it and one leading
// plus: " +8080\n" gives 8080. Whatever else the file holds counts as no saved port.
std::optional<std::uint16_t> read_saved_ui_port(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = s.str();
  std::string_view t(text);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!t.empty() && space(t.front()))
    t.remove_prefix(1);
  while (!t.empty() && space(t.back()))
    t.remove_suffix(1);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::isdigit(static_cast<unsigned char>(t.front()))) return std::nullopt;
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  // Refuses 70000 (out of range for 16 bits), "80x" (text left over) and 0, which would mean any
  // port.
  if (ec != std::errc() || p != t.data() + t.size() || port == 0) return std::nullopt;
  return port;
}

Task<Result<HostUi>> start_host_ui(Executor ex, HostUiLaunch launch, ApiState api, Routes routes) {
  auto& pool = *api.pool;
  std::optional<tcp::acceptor> listener;
  bool save_port = false;
  // A fixed port, or no file to remember one in: bind exactly what was asked, and fail the launch
  // if that is not possible.
  if (launch.ui_port != 0 || !launch.ui_port_file) {
    auto a = bind_fatal(ex, launch.ui_port);
    if (!a) co_return std::unexpected(a.error());
    listener = std::move(*a);
  } else if (auto saved = read_saved_ui_port(*launch.ui_port_file)) {
    auto a = bind_loopback(ex, *saved);
    if (a) {
      listener = std::move(*a);
    } else {
      log::warn("agent::api",
                "host UI port {} is in use ({}); this launch uses another port, so the pages' "
                "saved settings are not seen until it is free",
                *saved, a.error().message());
      // save_port stays false here, so the file keeps the old port and the next launch tries it
      // again.
      auto b = bind_fatal(ex, 0);
      if (!b) co_return std::unexpected(b.error());
      listener = std::move(*b);
    }
  } else {
    listener = bind_random_port(ex);
    if (!listener) {
      auto b = bind_fatal(ex, 0);
      if (!b) co_return std::unexpected(b.error());
      listener = std::move(*b);
    }
    save_port = true;
  }

  boost::system::error_code ec;
  // Asked of the socket itself, because after binding port 0 only the system knows the number.
  auto ep = listener->local_endpoint(ec);
  if (ec) co_return std::unexpected(Error(ec.message()).context("read the host UI port"));
  const std::uint16_t port = ep.port();
  if (save_port) {
    auto op = runtime::run_blocking(pool, [file = *launch.ui_port_file, port] {
      return platform::write_file_atomic(file, std::to_string(port));
    });
    auto w = co_await std::move(op);
    if (w && !*w) log::warn("agent::api", "could not save the host UI port: {:#}", w->error());
  }

  // The identity and the token are read here because api is moved into the server task below.
  const std::string device_id = api.state->identity().device_id;
  HostUi ui{fmt::format("http://127.0.0.1:{}/", port), *api.ui_token, port};
  api.port = port;
  runtime::spawn_detached(ex,
                          serve_host_ui(std::move(*listener), std::move(api), std::move(routes),
                                        launch.ui_dir, launch.limits),
                          "host UI server");
  log::info("agent", "host UI at {}", ui.url);

  // The socket is already listening, so whoever reads this file can connect at once.
  if (launch.info_file) {
    auto text = protocol::json::to_pretty(HostUiInfo{ui.url, ui.token, device_id});
    auto op = runtime::run_blocking(
        pool, [file = *launch.info_file, text] { return platform::write_file_atomic(file, text); });
    auto w = co_await std::move(op);
    // Folds two failures into one: the blocking job not completing and the write itself failing.
    // Unlike the port file, either one makes the launch return an error.
    Status written = w ? std::move(*w) : Status(std::unexpected(std::move(w.error())));
    if (!written)
      co_return std::unexpected(std::move(written.error()).context("write host UI info file"));
  }
  co_return ui;
}

}  // namespace velmora::api
