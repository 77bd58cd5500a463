// What the loopback server does with a request once its header is read: the framing checks, the
// route, the guard, the method and the body's header checks, decided without any I/O. The server
// runs the plan on its connection; the request fuzzer runs it on bytes held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agent/api/host_ui.hpp"
#include "agent/api/routes.hpp"

namespace velmora::api {

using HeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using BodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct RequestPlan {
  enum class Kind {
    Refuse,  // answer `reply` (and `allow`), the body read and dropped or the connection closed
    RefuseAndClose,  // answer `reply`, then close without reading the body
    File,            // a GET or HEAD of the web-page folder's `path`
    Route,           // call `route` with `params`, after reading the body when it reads one
  };
  Kind kind = Kind::Refuse;
  Reply reply;
  std::string_view allow;  // the Allow header of a 405
  std::string_view path;   // the target without its query
  const Route* route = nullptr;
  std::vector<std::string> params;  // percent-decoded
};

// Bounds a parser of the next request's header by `limits`; the body's bound comes with the route.
void limit_header(HeaderParser& hp, const ServerLimits& limits);

// The plan for the request whose header `hp` holds.
RequestPlan plan_request(const HeaderParser& hp, const Routes& routes, std::uint16_t port,
                         std::string_view ui_token);

// Whether the client waits for "100 Continue" before it sends the body.
bool expects_continue(const HeaderParser& hp);

// Whether a body left unread may be read and dropped rather than closing the connection: the
// client does not wait for "100 Continue" and announced at most kBodyLimit bytes.
bool can_drain(const HeaderParser& hp);

// Bounds a parser of a body (read or dropped) by kBodyLimit.
template <class Parser>
void limit_body(Parser& p) {
  p.body_limit(kBodyLimit);
}

// The route's reply; 500 "internal" when its handler threw.
Task<Reply> call_route(const Route& route, RouteCall call);

}  // namespace velmora::api
