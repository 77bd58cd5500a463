// Runs arbitrary bytes as requests through the host pages' HTTP handling in this process, with
// the host routes and a dry-run agent state: Beast's framing on the bytes held in memory, then
// the server's own plan (framing checks, route, guard, method, body checks), the body reader and
// the route's handler, request after request while the connection would stay open. In the input
// "@H" stands for the server's address and "@T" for its token, so that requests can get past the
// guard.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/api/request.hpp"
#include "agent/api/static_files.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/state/config.hpp"
#include "expand.hpp"
#include "platform/testing/files.hpp"

namespace {

using namespace velmora;
namespace http = boost::beast::http;

// The port the guard expects; nothing listens on it.
constexpr std::uint16_t kPort = 47113;

struct Host {
  testing::TempDir dir{"velmora-fuzz-api"};
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>(2, 2);
  api::ApiState api;
  api::Routes routes;
  api::ServerLimits limits;
  std::string address = "127.0.0.1:" + std::to_string(kPort);
  std::string token;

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
    api.state = std::move(*st);
    api.state->init_connection({"wss://127.0.0.1:9/ws/agent", "", false});
    testing::write_file(dir.path() / "web" / "host.html", "<p>host</p>");
    auto t = api::random_hex_token();
    if (!t) std::abort();
    token = *t;
    api.ui_token = std::make_shared<const std::string>(token);
    api.port = kPort;
    api.pool = &rt->blocking_pool();
    api::add_host_routes(routes);
  }
};

Host& host() {
  static Host& h = *new Host();
  return h;
}

// Gives `p` the bytes of `rest` until it holds the header (or the whole request); false when the
// bytes end first or the parser refuses them, as the server's read would.
template <class Parser>
bool feed(Parser& p, std::string_view& rest, bool header_only) {
  auto done = [&] { return header_only ? p.is_header_done() : p.is_done(); };
  p.eager(!header_only);  // as Beast's reads of a header and of a whole message
  while (!done()) {
    boost::beast::error_code ec;
    const std::size_t n =
        rest.empty() ? 0 : p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    if (n == 0 && (!ec || ec == http::error::need_more)) {
      p.put_eof(ec);  // no more bytes come
      return !ec && done();
    }
    if (ec && ec != http::error::need_more) return false;
  }
  return true;
}

// The rest of the request, its body, as the server reads it.
std::optional<std::string> read_body(api::HeaderParser& hp, std::string_view& rest) {
  api::BodyParser bp(std::move(hp));
  api::limit_body(bp);
  if (!feed(bp, rest, false)) return std::nullopt;
  return std::move(bp.get().body());
}

void call(Host& h, const api::Route& route, api::RouteCall c) {
  const api::Reply r = boost::asio::co_spawn(h.rt->executor(), api::call_route(route, std::move(c)),
                                             boost::asio::use_future)
                           .get();
  if (r.status < 100 || r.status > 599) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Host& h = host();
  const std::string bytes =
      fuzzing::expand(std::string_view(reinterpret_cast<const char*>(data), size),
                      {{'H', h.address}, {'T', h.token}});
  std::string_view rest = bytes;
  while (!rest.empty()) {
    api::HeaderParser hp;
    api::limit_header(hp, h.limits);
    if (!feed(hp, rest, true)) return 0;  // answered 400 or 431, then closed
    const bool keep_alive = hp.get().keep_alive();
    api::RequestPlan plan = api::plan_request(hp, h.routes, h.api.port, h.token);
    switch (plan.kind) {
      case api::RequestPlan::Kind::RefuseAndClose:
        return 0;
      case api::RequestPlan::Kind::Refuse:
        break;
      case api::RequestPlan::Kind::File:
        if (auto name = api::static_name(plan.path))
          (void)api::open_static(h.dir.path() / "web", *name);
        break;
      case api::RequestPlan::Kind::Route: {
        api::RouteCall c{h.api, std::move(plan.params), {}};
        if (!plan.route->reads_body) {
          call(h, *plan.route, std::move(c));
          break;
        }
        auto body = read_body(hp, rest);
        if (!body) return 0;
        c.body = std::move(*body);
        call(h, *plan.route, std::move(c));
        if (!keep_alive) return 0;
        continue;
      }
    }
    // A body the request left is read and dropped before the next request.
    if (!keep_alive || (!hp.is_done() && !api::can_drain(hp)) || !read_body(hp, rest)) return 0;
  }
  return 0;
}
