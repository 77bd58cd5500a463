/*
 * Connects the company and pairing URLs of the API to the functions in agent/org that answer them.
 * add_org_routes puts the services behind one shared pointer, and each handler captures it, so
 * they live as long as the routes do. For each call a handler builds a fresh OrgContext from the
 * API state and those services, runs its org function and converts the org reply to an API reply.
 */
#include "agent/api/org_routes.hpp"

#include "agent/api/bodies.hpp"
#include "agent/org/routes.hpp"

namespace velmora::api {

namespace {

using Services = std::shared_ptr<const OrgServices>;

// Carries over status and body only; the content type stays at Reply's default.
Reply from(org::Reply r) {
  return Reply{r.status, std::move(r.body)};
}

// The context of one call: the API state's parts and the company services.
org::OrgContext context_of(const ApiState& api, const OrgServices& org) {
  org::OrgContext ctx;
  ctx.state = api.state;
  ctx.org = org.client;
  ctx.http = org.http;
  ctx.pending_diag = api.pending_diag;
  ctx.open_viewer = api.open_viewer;
  ctx.blocking = api.pool;
  ctx.port = api.port;
  // A missing token becomes an empty string, so org code gets a plain string in either case.
  ctx.ui_token = api.ui_token ? *api.ui_token : std::string();
  ctx.link_opener = org.link_opener;
  return ctx;
}

template <class Body>
void add_body(Routes& routes, std::string_view pattern, Services org,
              Task<org::Reply> (*route)(const org::OrgContext&, Body)) {
  // The coroutine reads org and route from this closure, so the registered handler must outlive
  // every call in progress.
  routes.add_json<Body>(pattern, [org, route](RouteCall call, Body body) -> Task<Reply> {
    // The route takes ctx by reference. Keeping it in this coroutine's frame until the await ends
    // is what keeps that reference valid.
    auto ctx = context_of(call.api, *org);
    auto op = route(ctx, std::move(body));
    co_return from(co_await std::move(op));
  });
}

void add_plain(Routes& routes, Method method, std::string_view pattern, Services org,
               Task<org::Reply> (*route)(const org::OrgContext&)) {
  routes.add(method, pattern, [org, route](RouteCall call) -> Task<Reply> {
    auto ctx = context_of(call.api, *org);
    auto op = route(ctx);
    co_return from(co_await std::move(op));
  });
}

}  // namespace

void add_org_routes(Routes& routes, OrgServices services) {
  auto org = std::make_shared<const OrgServices>(std::move(services));
  // get_org returns its reply directly instead of a Task, so it does not fit add_plain and is
  // wrapped by hand.
  routes.add(Method::Get, "/api/org", [org](RouteCall call) -> Task<Reply> {
    co_return from(org::get_org(context_of(call.api, *org)));
  });
  add_plain(routes, Method::Get, "/api/org/server-info", org, &org::get_org_server_info);
  add_plain(routes, Method::Get, "/api/pairings", org, &org::get_pairings);
  add_plain(routes, Method::Post, "/api/org/logout", org, &org::post_org_logout);
  add_body(routes, "/api/org/login", org, &org::post_org_login);
  add_body(routes, "/api/org/register-self", org, &org::post_org_register_self);
  add_body(routes, "/api/org/call", org, &org::post_org_call);
  add_body(routes, "/api/org/pair", org, &org::post_org_pair);
  add_body(routes, "/api/org/connect", org, &org::post_org_connect);
  add_body(routes, "/api/pairings/revoke", org, &org::post_pairings_revoke);
  add_body(routes, "/api/open-link", org, &org::post_open_link);
  add_body(routes, "/api/diagnostics/send", org, &org::post_diagnostics_send);
  // post_connect also answers without a Task, which is why add_body is not used here.
  routes.add_json<ConnectBody>(
      "/api/connect", [org](RouteCall call, ConnectBody body) -> Task<Reply> {
        co_return from(org::post_connect(context_of(call.api, *org), std::move(body)));
      });
}

}  // namespace velmora::api
