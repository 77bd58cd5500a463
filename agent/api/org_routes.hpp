// The company-account, viewer, link and diagnostics-send routes on the API's table.
#pragma once

#include <memory>
#include <string>

#include "agent/api/routes.hpp"
#include "agent/http/client.hpp"
#include "agent/org/org.hpp"

namespace velmora::api {

// What those routes use besides the API state; built once at agent start.
struct OrgServices {
  std::shared_ptr<org::OrgClient> client;
  std::shared_ptr<const http::Client> http;  // the agent's shared client
  std::string link_opener = "xdg-open";      // the desktop's opener of web addresses
};

// GET /api/org, /api/org/server-info, /api/pairings; POST /api/org/login, /api/org/logout,
// /api/org/register-self, /api/org/call, /api/org/pair, /api/org/connect, /api/pairings/revoke,
// /api/connect, /api/open-link and /api/diagnostics/send.
void add_org_routes(Routes& routes, OrgServices org);

}  // namespace velmora::api
