/*
 * Decides from the header alone what is to happen to a request, before its body is read.
 * plan_request turns a parsed header into a refusal, a file to serve or a route to call, and the
 * session in server.cpp carries that plan out. The small predicates tell the session whether a
 * client awaits a go-ahead and whether an unread body may be skipped. call_route then runs the
 * chosen handler.
 */
#include "agent/api/request.hpp"

#include <exception>

#include "agent/api/guard.hpp"
#include "agent/api/static_files.hpp"
#include "platform/log.hpp"

namespace velmora::api {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kTokenHeader = "x-velmora-token";

// Returns every value of a repeated field, so the caller can see duplicates. The views point into
// the header and are valid only while it stays in place.
std::vector<std::string_view> values_of(const http::fields& f, std::string_view name) {
  std::vector<std::string_view> out;
  auto [first, last] = f.equal_range(name);
  for (auto it = first; it != last; ++it)
    out.emplace_back(it->value().data(), it->value().size());
  return out;
}

RequestPlan refuse(Reply reply, std::string_view allow = {}) {
  RequestPlan p;
  p.reply = std::move(reply);
  p.allow = allow;
  return p;
}

Reply plain(unsigned status, std::string_view text) {
  return Reply{status, std::string(text), std::string(kPlainText)};
}

}  // namespace

void limit_header(HeaderParser& hp, const ServerLimits& limits) {
  hp.header_limit(limits.header_limit);
  hp.body_limit(boost::none);  // the route decides, after the guard
}

RequestPlan plan_request(const HeaderParser& hp, const Routes& routes, std::uint16_t port,
                         std::string_view ui_token) {
  const auto& req = hp.get();
  if (req.count(http::field::host) > 1)
    return refuse(plain(400, "Bad Request: more than one Host header"));
  std::string_view target(req.target().data(), req.target().size());
  if (!target.starts_with('/')) return refuse(plain(400, "Bad Request: the target must be a path"));
  // Drops the query: "/api/org?x=1" is looked up as "/api/org".
  const std::string_view path = target.substr(0, target.find('?'));

  auto match = routes.find(path);
  if (!match) {
    // A path without a route is treated as a file name, and files can only be read.
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return refuse(Reply{405, "", ""}, "GET, HEAD");
    RequestPlan p;
    p.kind = RequestPlan::Kind::File;
    p.path = path;
    return p;
  }
  const Route& route = *match->route;

  GuardedHeaders g{values_of(req, "host"), values_of(req, "origin"), values_of(req, kTokenHeader)};
  // Runs before the method, parameter and body checks, so a caller the guard refuses learns
  // nothing from those.
  if (auto refusal = api_guard(g, port, ui_token)) return refuse(std::move(*refusal));

  // HEAD is not accepted on a Get route; it gets 405 with Allow: GET.
  const auto wanted = route.method == Method::Get ? http::verb::get : http::verb::post;
  if (req.method() != wanted)
    return refuse(Reply{405, "", ""}, route.method == Method::Get ? "GET" : "POST");

  RequestPlan p;
  p.kind = RequestPlan::Kind::Route;
  p.path = path;
  p.route = &route;
  for (const auto& raw : match->raw_params) {
    auto decoded = decode_segment(raw);
    if (!decoded) return refuse(plain(400, "Invalid URL: a path segment is not valid text"));
    p.params.push_back(std::move(*decoded));
  }
  if (!route.reads_body) return p;

  // The body's checks that need only the header.
  const auto types = values_of(req, "content-type");
  if (types.empty() || !is_json_media_type(types.front()))
    return refuse(plain(415, kUnsupportedMediaText));
  // A chunked body announces no length and passes here; its limit applies while it is being read.
  if (auto length = hp.content_length(); length && *length > kBodyLimit) {
    auto r = refuse(plain(413, kBodyTooLargeText));
    r.kind = RequestPlan::Kind::RefuseAndClose;
    return r;
  }
  return p;
}

bool expects_continue(const HeaderParser& hp) {
  auto it = hp.get().find(http::field::expect);
  return it != hp.get().end() && boost::beast::iequals(it->value(), "100-continue");
}

// A client that sent Expect may never send its body without a go-ahead, so waiting for it would
// only run into the time-out.
bool can_drain(const HeaderParser& hp) {
  const auto length = hp.content_length();
  return !expects_continue(hp) && !(length && *length > kBodyLimit);
}

// Covers both making the handler's task and awaiting it. The exception text goes to the log, and
// the client sees only the code "internal".
Task<Reply> call_route(const Route& route, RouteCall call) {
  try {
    auto op = route.handler(std::move(call));
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    log::error("agent::api", "route failed: {}", e.what());
  }
  co_return error_reply(500, "internal");
}

}  // namespace velmora::api
