// The local API's route table: what every route receives, what it answers, and how routes are
// added. The server (host_ui.hpp) runs the guard, the method test and the body reader before a
// handler is called, so a handler only sees requests from the owner's pages with a complete body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent/api/body_reader.hpp"
#include "agent/org/routes.hpp"
#include "protocol/json.hpp"
#include "runtime/runtime.hpp"

namespace velmora::state {
class AgentState;
}

namespace velmora::api {

namespace asio = boost::asio;
using runtime::Task;

// Opens a viewer window for (viewer URL, display name); answers an error text on failure.
using OpenViewerHook = std::shared_ptr<
    const std::function<std::expected<void, std::string>(std::string_view, std::string_view)>>;

// A diagnostics bundle, its members in their written order.
using DiagBundle = nlohmann::ordered_json;
// Builds a bundle; blocking (it reads files and starts programs).
using DiagBuilder = std::function<DiagBundle(const state::AgentState&)>;

// The one previewed bundle that may be sent, under its id.
using PendingDiag = org::PendingDiag;

// What every handler may use; fixed for the run.
struct ApiState {
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<const std::string> ui_token;
  std::uint16_t port = 0;
  OpenViewerHook open_viewer;
  std::shared_ptr<PendingDiag> pending_diag = std::make_shared<PendingDiag>();
  DiagBuilder build_diagnostics;             // empty: the bundle's least form
  asio::thread_pool* pool = nullptr;         // the state's files
  asio::thread_pool* system_pool = nullptr;  // system facts (the diagnostics bundle); null: `pool`
};

// A handler's answer.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// {"error":code} with `status`.
Reply error_reply(unsigned status, std::string_view code);
// {"ok":true}.
Reply ok_reply();
// 200 with the compact JSON of a record.
template <class T>
Reply json_reply(const T& record) {
  return Reply{200, protocol::json::to_string(record)};
}
// 200 with the status body, taken now.
Reply status_reply(const state::AgentState& state);

enum class Method { Get, Post };

// One request as a handler sees it.
struct RouteCall {
  const ApiState& api;
  // The {name} segments of the route's pattern in order, percent-decoded.
  std::vector<std::string> params;
  // The body as received; empty for routes that read none.
  std::string body;
};

using Handler = std::function<Task<Reply>(RouteCall)>;

// A route of the table.
struct Route {
  Method method = Method::Get;
  std::vector<std::string> segments;  // "{...}" marks a parameter
  bool reads_body = false;
  Handler handler;
};

// The table of API routes. A pattern is a path under "/api/" whose "{name}" segments match any
// one segment. Adding a route is one call:
//   routes.add(Method::Get, "/api/org", [](RouteCall call) -> Task<Reply> { ... });
//   routes.add_json<OrgLoginBody>("/api/org/login",
//       [](RouteCall call, OrgLoginBody body) -> Task<Reply> { ... });
// Every route is behind the guard; `add_json` routes are POST routes whose JSON body is read
// into the record first (a body that cannot be read is answered before the handler runs).
class Routes {
 public:
  // A route that reads no body.
  void add(Method method, std::string_view pattern, Handler handler);

  // A POST route with a JSON body read as Body.
  template <class Body, class F>
  void add_json(std::string_view pattern, F f) {
    add_route(Method::Post, pattern, true, [f = std::move(f)](RouteCall call) -> Task<Reply> {
      auto body = read_body<Body>(call.body);
      if (!body)
        co_return Reply{body.error().status, std::move(body.error().text), std::string(kPlainText)};
      auto op = f(std::move(call), std::move(*body));
      co_return co_await std::move(op);
    });
  }

  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> raw_params;  // still percent-encoded
  };
  // The route whose pattern matches `path` (without its query), if any; a path that matches a
  // pattern of another method is still a match (the server answers 405).
  std::optional<Match> find(std::string_view path) const;

  std::size_t size() const { return routes_.size(); }

 private:
  void add_route(Method method, std::string_view pattern, bool reads_body, Handler handler);
  std::vector<Route> routes_;
};

// The routes of the owner's own agent: status, passwords, settings, sessions, saved devices,
// connection, log upload, notice, pinning, start at login, privacy panes, mobile and the
// diagnostics preview.
void add_host_routes(Routes& routes);

// Runs `f` (which returns a value) on `pool` (the state's pool when null); none when the job did
// not complete. Call it as `auto op = on_pool(...); auto r = co_await std::move(op);` (the GCC 12
// note in runtime/runtime.hpp).
template <class F>
Task<std::optional<std::invoke_result_t<F>>> on_pool(const ApiState& api, F f,
                                                     asio::thread_pool* pool = nullptr) {
  auto op = runtime::run_blocking(pool ? *pool : *api.pool, std::move(f), "api job");
  auto r = co_await std::move(op);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace velmora::api
