// The local API tests' real parts: a host UI listening on 127.0.0.1 with a real agent state and
// a web-page folder, found through its info file; curl and raw sockets as clients.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/api/host_ui.hpp"
#include "agent/api/org_routes.hpp"
#include "agent/context/queues.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/state/config.hpp"
#include "base/ascii.hpp"
#include "platform/testing/child.hpp"
#include "platform/testing/files.hpp"
#include "runtime/channel.hpp"

namespace velmora::api::testing {

using json = nlohmann::json;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using namespace std::chrono_literals;

// One HTTP reply as curl saw it.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
      n += h.first == name;
    return n;
  }
  json body_json() const { return json::parse(body, nullptr, false); }
};

// Splits "HTTP/1.1 200 OK\r\nName: value\r\n\r\nbody", skipping interim 1xx replies.
inline HttpReply parse_reply(std::string text) {
  HttpReply r;
  for (;;) {
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head = text.substr(0, end);
    text.erase(0, end + 4);
    auto sp = head.find(' ');
    r.status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (r.status >= 100 && r.status < 200) continue;
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      auto next = head.find("\r\n", at + 2);
      std::string line =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
          value.erase(0, 1);
        r.headers.emplace_back(std::move(name), std::move(value));
      }
      at = next;
    }
    r.body = std::move(text);
    return r;
  }
}

struct FixtureOptions {
  std::function<void(state::AgentConfig&)> tune;
  state::StateFlags flags{};
  ServerLimits limits{};
  std::function<void(state::StateServices&)> services;
  DiagBuilder diag;
  // The company routes, when given.
  std::optional<OrgServices> org;
  OpenViewerHook open_viewer;
  // Serve this state instead of one of the fixture's own.
  std::shared_ptr<state::AgentState> state;
  // Files of the web-page folder, by name.
  std::map<std::string, std::string> pages{{"host.html", "<p>host</p>"},
                                           {"notice.html", "<p>notice</p>"}};
};

// A running host UI with its own runtime, state and folders.
class HostUiFixture {
 public:
  explicit HostUiFixture(FixtureOptions o = {}) { start(std::move(o)); }
  ~HostUiFixture() { rt_.reset(); }

  void start(FixtureOptions o) {
    rt_ = std::make_unique<runtime::Runtime>(2, 2);
    if (o.state) {
      state_ = std::move(o.state);
    } else {
      make_state(o);
    }
    for (const auto& [name, text] : o.pages)
      write_file(web_dir() / name, text);
    serve(o);
  }

  void make_state(FixtureOptions& o) {
    auto config = state::new_config();
    ASSERT_TRUE(config);
    if (o.tune) o.tune(*config);
    ASSERT_TRUE(state::save_config(config_path(), *config));
    state::StateServices services;
    if (o.services) o.services(services);
    auto st =
        state::new_agent_state(std::move(*config), config_path(), "wss://127.0.0.1:9/ws/agent",
                               o.flags, std::nullopt, std::move(services));
    ASSERT_TRUE(st);
    state_ = std::move(*st);
    state_->init_connection({"wss://127.0.0.1:9/ws/agent", "", false});
  }

  void serve(FixtureOptions& o) {
    ApiState api;
    api.state = state_;
    auto token = random_hex_token();
    ASSERT_TRUE(token);
    api.ui_token = std::make_shared<const std::string>(*token);
    api.pool = &rt_->blocking_pool();
    api.build_diagnostics = o.diag;
    api.open_viewer = o.open_viewer;
    Routes routes;
    add_host_routes(routes);
    if (o.org) add_org_routes(routes, *o.org);
    HostUiLaunch launch{web_dir(), info_path(), std::nullopt, 0, o.limits};
    auto ui = boost::asio::co_spawn(rt_->executor(),
                                    start_host_ui(rt_->executor(), launch, api, std::move(routes)),
                                    boost::asio::use_future)
                  .get();
    ASSERT_TRUE(ui) << fmt::format("{:#}", ui.error());
    // What an outside tool knows: the info file.
    auto info = json::parse(read_file(info_path()));
    url_ = info["url"];
    token_ = info["token"];
    port_ = ui->port;
  }

  // curl with the given method and path; `args` are further curl arguments.
  HttpReply curl(const std::string& method, const std::string& path,
                 std::vector<std::string> args = {}, bool with_token = true) const {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "20", "-X", method};
    if (with_token) {
      argv.push_back("-H");
      argv.push_back("x-velmora-token: " + token_);
    }
    for (auto& a : args)
      argv.push_back(std::move(a));
    argv.push_back(url_ + path.substr(1));
    return parse_reply(velmora::testing::run(argv, {}, {}, 30s).out);
  }
  // A POST of a JSON body.
  HttpReply post(const std::string& path, const std::string& body = {},
                 std::vector<std::string> args = {}) const {
    std::vector<std::string> a{"-H", "Content-Type: application/json", "--data-binary", body};
    for (auto& x : args)
      a.push_back(std::move(x));
    return curl("POST", path, std::move(a));
  }

  // Writes `bytes` on a new connection and reads until the server closes it or `limit` passes.
  std::string raw(const std::string& bytes, std::chrono::milliseconds limit = 5000ms) const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), port_});
    boost::asio::write(s, boost::asio::buffer(bytes));
    return read_until_closed(s, limit);
  }
  // Every reply to `bytes`, read until the server closes the connection.
  std::string raw_all(const std::string& bytes, std::chrono::milliseconds limit = 5000ms) const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), port_});
    boost::asio::write(s, boost::asio::buffer(bytes));
    return read_until_closed(s, limit, false);
  }
  // A whole reply with a Content-Length has arrived.
  static bool complete(const std::string& text) {
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto reply = parse_reply(text);
    auto length = reply.header("content-length");
    return length && reply.body.size() >= std::stoul(*length);
  }
  // With `first_only`, stops at the first whole reply.
  static std::string read_until_closed(boost::asio::ip::tcp::socket& s,
                                       std::chrono::milliseconds limit, bool first_only = true) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    while (std::chrono::steady_clock::now() < until) {
      char buf[65536];
      boost::system::error_code ec;
      std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) break;
      out.append(buf, n);
      if (first_only && complete(out)) break;
    }
    return out;
  }

  // Installs a server link of real queue; the receiving end shows what was queued.
  runtime::Receiver<protocol::AgentToServer> link(std::size_t capacity = 64) {
    runtime::Channel<protocol::AgentToServer> ch(capacity);
    state_->set_server_link(context::offer_to(std::move(ch.sender)));
    return std::move(ch.receiver);
  }

  std::filesystem::path config_path() const { return dir_.path() / "agent.json"; }
  std::filesystem::path web_dir() const { return dir_.path() / "web"; }
  std::filesystem::path info_path() const { return dir_.path() / "ui-info.json"; }
  state::AgentState& state() { return *state_; }
  runtime::Runtime& runtime() { return *rt_; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_{"velmora-api"};
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<state::AgentState> state_;
  std::string url_, token_;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::api::testing
