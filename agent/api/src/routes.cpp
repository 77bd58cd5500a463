/*
 * Holds the route table and builds the common JSON replies. Patterns are split into segments when
 * they are added, and find splits the request path the same way and compares segment by segment.
 * Lookup is by path alone; the caller checks the method afterwards.
 */
#include "agent/api/routes.hpp"

#include "agent/state/agent_state.hpp"

namespace velmora::api {
namespace {

// "/api/org" gives "api", "org"; a trailing slash adds an empty third segment, so "/api/org/" is a
// different path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// The code "internal" gives {"error":"internal"}.
Reply error_reply(unsigned status, std::string_view code) {
  std::string body = "{\"error\":";
  protocol::json::write_string(body, code);
  body += '}';
  return Reply{status, std::move(body)};
}

Reply ok_reply() {
  return Reply{200, R"({"ok":true})"};
}

Reply status_reply(const state::AgentState& state) {
  return json_reply(state.status_snapshot());
}

void Routes::add(Method method, std::string_view pattern, Handler handler) {
  add_route(method, pattern, false, std::move(handler));
}

void Routes::add_route(Method method, std::string_view pattern, bool reads_body, Handler handler) {
  routes_.push_back(Route{method, split_path(pattern), reads_body, std::move(handler)});
}

// The first match in order of adding wins, so a literal pattern must be added before a parameter
// pattern that also fits it. Parameters are returned still percent-encoded.
std::optional<Routes::Match> Routes::find(std::string_view path) const {
  const auto segments = split_path(path);
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    Match m;
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i) {
      if (is_param(r.segments[i]))
        m.raw_params.push_back(segments[i]);
      else
        same = r.segments[i] == segments[i];
    }
    if (!same) continue;
    // Points into routes_, so adding a route later can invalidate a Match.
    m.route = &r;
    return m;
  }
  return std::nullopt;
}

}  // namespace velmora::api
