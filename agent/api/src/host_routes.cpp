// The routes on the agent's own state.
#include <chrono>
#include <filesystem>

#include "agent/api/bodies.hpp"
#include "agent/api/host_ui.hpp"
#include "agent/api/routes.hpp"
#include "agent/device/autostart.hpp"
#include "agent/signal_client/signal_text.hpp"
#include "agent/signal_client/ws_client.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/telemetry/diagnostics.hpp"
#include "base/utf8.hpp"
#include "protocol/code.hpp"

namespace velmora::api {
namespace {

namespace hc = state::host_command;

// A state operation and the status after it, run as one job on the state's pool: "internal" when
// the job did not complete, the operation's refusal text with `refused`, else the status body.
template <class F>
Task<Reply> state_change(const ApiState& api, unsigned refused, F op) {
  // The job holds its own shared pointer to the state and owns the operation. Taking the status in
  // the same job, after the operation, makes the reply show the change just made.
  auto job = on_pool(api, [state = api.state, refused, op = std::move(op)] {
    auto done = op(*state);
    if (!done) return error_reply(refused, done.error().full());
    return status_reply(*state);
  });
  auto reply = co_await std::move(job);
  if (!reply) co_return error_reply(500, "internal");
  co_return std::move(*reply);
}

// The one answer of the routes that put a command on a session's control queue.
Reply session_action_reply(const ApiState& api, const std::string& id, state::HostCommand command,
                           bool must_be_pending) {
  // An unknown id answers 404 before the pending test. Accept and reject ask for a pending
  // session, since they settle a request that is still open; disconnect and the permissions route
  // pass false and work on a session in a later state too.
  auto entry = api.state->session_snapshot(id);
  if (!entry) return error_reply(404, "not_found");
  if (must_be_pending && entry->status != state::SessionStatus::Pending)
    return error_reply(409, "not_pending");
  // A session that was found above can still fail to take the command; that also answers 404, but
  // with the error's own text in place of "not_found".
  if (auto sent = api.state->signal_session(id, std::move(command)); !sent)
    return error_reply(404, sent.error().what());
  return ok_reply();
}

// {"ok":true} means only that send_to_server took the message. The server's answer is not awaited,
// so callers must not read the reply as the outcome.
Reply queued_for_server(const ApiState& api, protocol::AgentToServer message) {
  if (auto sent = api.state->send_to_server(std::move(message)); !sent)
    return error_reply(409, "offline");
  return ok_reply();
}

// Plain ws:// carries the device secret in the clear: only towards this computer.
bool acceptable_server_url(std::string_view url) {
  if (!signal_client::check_server_url(url)) return false;
  if (!url.starts_with("ws://")) return true;
  auto parsed = signal_client::parse_ws_url(url);
  return parsed && signal_client::is_loopback_host(parsed->host);
}

// Registers or removes the start-at-login entry, then records the owner's choice.
Status change_autostart(state::AgentState& state, bool enabled) {
  // The entry is changed before the choice is recorded, so a failure there returns early and
  // leaves the recorded choice as it was. The record is inverted: it stores "off", hence true when
  // disabling and false when enabling.
  if (!enabled) {
    if (auto c = device::clear_autostart(); !c) return fail(c.error().full());
    return state.set_autostart_off(true);
  }
  if (auto s = device::enable_autostart(state); !s) return fail(s.error().full());
  return state.set_autostart_off(false);
}

bool known_pane(std::string_view pane) {
  return pane == "screen" || pane == "accessibility";
}

// The bundle when no builder is installed: the report's fixed members, no environment, no logs.
DiagBundle least_bundle() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  DiagBundle b;
  b["format"] = 1;
  b["kind"] = "manual";
  // A clock set before 1970 gives a negative count, which would wrap to a huge value in the
  // unsigned cast; it is written as 0 instead.
  b["created_at"] = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  b["env"] = DiagBundle::object();
  b["logs"] = DiagBundle::array();
  b["memo"] = "";
  return b;
}

// Builds a bundle, shows it to the page and keeps it under a fresh id for a later send. Nothing is
// uploaded here. The pending entry is stored last, so a failed build or a failed token leaves the
// earlier one in place.
Task<Reply> post_diagnostics_preview(RouteCall call) {
  const ApiState& api = call.api;
  auto job = on_pool(
      api,
      [state = api.state, build = api.build_diagnostics] {
        // An empty std::function throws when called, so the builder is tested first. The copy in
        // the capture keeps it alive for as long as the job runs.
        return build ? build(*state) : least_bundle();
      },
      api.system_pool);
  auto built = co_await std::move(job);
  if (!built) co_return error_reply(500, "internal");
  auto token = random_hex_token();
  if (!token) co_return error_reply(500, "internal");
  // The first 16 of the 64 hexadecimal digits, which is 8 random bytes.
  std::string id = token->substr(0, 16);
  // The reply has to be written before the bundle is moved into the pending entry below;
  // afterwards `built` no longer holds it.
  std::string body = "{\"id\":";
  protocol::json::write_string(body, id);
  body += ",\"bundle\":";
  protocol::json::write(body, nlohmann::json(*built));  // members in byte-wise key order
  body += '}';
  // The send route uploads a copy with the owner's memo put in; this bundle stays as shown.
  api.pending_diag->put(
      {std::move(id), [bundle = std::move(*built)](std::string_view memo) -> Result<std::string> {
         // Working on a copy lets the function run more than once, each time with only the memo of
         // that call.
         DiagBundle copy = bundle;
         copy["memo"] = telemetry::redact_memo(memo);
         // Compact output in the bundle's own member order. With `replace`, bytes that are not
         // valid UTF-8 become replacement characters; the default handler would throw on them.
         return copy.dump(-1, ' ', false, DiagBundle::error_handler_t::replace);
       }});
  co_return Reply{200, std::move(body)};
}

}  // namespace

// Handlers take RouteCall by value, so the parameters and the body live in the coroutine's frame
// across each co_await. Tests of the input that need no state, such as parsing a code or an
// address, come before the pool job, so bad input is answered without starting one.
void add_host_routes(Routes& routes) {
  routes.add(Method::Get, "/api/status", [](RouteCall call) -> Task<Reply> {
    // Done ahead of the job, so the visit counts even when the job does not complete.
    call.api.state->touch_ui_seen();
    // The status reads the start-at-login entry's file.
    auto job = on_pool(call.api, [state = call.api.state] { return status_reply(*state); });
    auto reply = co_await std::move(job);
    if (!reply) co_return error_reply(500, "internal");
    co_return std::move(*reply);
  });

  routes.add(Method::Post, "/api/otp/refresh", [](RouteCall call) -> Task<Reply> {
    // The request carries no input that could be at fault, so a refusal by the state answers 500;
    // the routes that hand over values from the body use 400 or 404.
    auto op = state_change(call.api, 500, [](state::AgentState& s) { return s.refresh_otp(); });
    co_return co_await std::move(op);
  });

  routes.add(Method::Post, "/api/code/new", [](RouteCall call) -> Task<Reply> {
    co_return queued_for_server(call.api, {protocol::AgentToServer::NewCode{}});
  });

  routes.add_json<state::Settings>(
      "/api/settings", [](RouteCall call, state::Settings body) -> Task<Reply> {
        auto op = state_change(call.api, 400, [body = std::move(body)](state::AgentState& s) {
          return s.update_settings(body);
        });
        co_return co_await std::move(op);
      });

  routes.add_json<PermanentBody>(
      "/api/permanent-password", [](RouteCall call, PermanentBody body) -> Task<Reply> {
        auto op = state_change(call.api, 400,
                               [password = std::move(body.password)](state::AgentState& s) {
                                 return s.set_permanent_password(password);
                               });
        co_return co_await std::move(op);
      });

  routes.add(Method::Post, "/api/sessions/{id}/accept", [](RouteCall call) -> Task<Reply> {
    // Tested before the session is looked up, so while it holds even an unknown id answers 409
    // "guarded". Only accepting is held back this way; rejecting and disconnecting stay possible.
    if (call.api.state->remote_input_recent()) co_return error_reply(409, "guarded");
    co_return session_action_reply(call.api, call.params[0], hc::Accept{}, true);
  });
  routes.add(Method::Post, "/api/sessions/{id}/reject", [](RouteCall call) -> Task<Reply> {
    co_return session_action_reply(call.api, call.params[0], hc::Reject{}, true);
  });
  routes.add(Method::Post, "/api/sessions/{id}/disconnect", [](RouteCall call) -> Task<Reply> {
    co_return session_action_reply(call.api, call.params[0], hc::Disconnect{}, false);
  });
  routes.add_json<protocol::Permissions>(
      "/api/sessions/{id}/permissions",
      [](RouteCall call, protocol::Permissions perms) -> Task<Reply> {
        co_return session_action_reply(call.api, call.params[0], hc::SetPermissions{perms}, false);
      });

  routes.add_json<DeviceBody>("/api/devices", [](RouteCall call, DeviceBody body) -> Task<Reply> {
    // The state is given the parsed code, not the text as typed, both here and when removing, so
    // the two routes work on the same form.
    auto code = protocol::parse_code(body.code);
    if (!code) co_return error_reply(400, "bad_code");
    auto op = state_change(call.api, 400,
                           [name = std::move(body.name), code = std::move(*code)](
                               state::AgentState& s) { return s.save_device(name, code); });
    co_return co_await std::move(op);
  });
  routes.add_json<RemoveBody>(
      "/api/devices/remove", [](RouteCall call, RemoveBody body) -> Task<Reply> {
        auto code = protocol::parse_code(body.code);
        if (!code) co_return error_reply(400, "bad_code");
        // With a well-formed code, a refusal by the state answers 404; 400 is kept for a code that
        // does not parse.
        auto op = state_change(call.api, 404, [code = std::move(*code)](state::AgentState& s) {
          return s.remove_device(code);
        });
        co_return co_await std::move(op);
      });

  routes.add(Method::Post, "/api/diagnostics/preview", post_diagnostics_preview);

  routes.add_json<AutostartBody>(
      "/api/autostart", [](RouteCall call, AutostartBody body) -> Task<Reply> {
        const ApiState& api = call.api;
        // Tested before the job, so a dry run changes neither the entry nor the recorded choice.
        if (api.state->dry_run()) co_return error_reply(409, "dry_run");
        // The job returns the outcome together with the entry's state read after the attempt. On
        // success the page is told what is really in place, which need not equal the value it
        // asked for.
        auto job = on_pool(api, [state = api.state, on = body.enabled] {
          auto changed = change_autostart(*state, on);
          return std::make_pair(std::move(changed), device::autostart_enabled());
        });
        auto done = co_await std::move(job);
        if (!done) co_return error_reply(500, "internal");
        if (!done->first) co_return error_reply(500, done->first.error().full());
        std::string reply = done->second ? R"({"autostart":true})" : R"({"autostart":false})";
        co_return Reply{200, std::move(reply)};
      });

  routes.add_json<PrivacyBody>("/api/open-privacy-settings",
                               [](RouteCall call, PrivacyBody body) -> Task<Reply> {
                                 // No request to this route succeeds: a dry run answers 409, an
                                 // unknown pane 400, and a known one such as "screen" 500.
                                 if (call.api.state->dry_run())
                                   co_return error_reply(409, "dry_run");
                                 if (!known_pane(body.pane))
                                   co_return error_reply(400, "unknown pane");
                                 // The panes are another system's; no program is started for them
                                 // here.
                                 co_return error_reply(500, "cannot open System Settings");
                               });

  // The body is still read first, so a malformed one answers 400 or 422 before this 404 is
  // reached. The input-settings route below reads no body and answers 404 straight away.
  routes.add_json<ShareBody>("/api/mobile/share", [](RouteCall, ShareBody) -> Task<Reply> {
    co_return error_reply(404, "not a mobile device");
  });
  routes.add(Method::Post, "/api/mobile/input-settings",
             [](RouteCall) -> Task<Reply> { co_return error_reply(404, "not a mobile device"); });

  routes.add_json<ConnectionBody>(
      "/api/connection", [](RouteCall call, ConnectionBody body) -> Task<Reply> {
        // Trimming comes before the test, so an address of white space alone counts as empty and
        // reaches set_connection as an empty string.
        std::string url(trim_white_space(body.server_url));
        if (!url.empty() && !acceptable_server_url(url)) co_return error_reply(400, "bad_url");
        std::string token(trim_white_space(body.access_token));
        // Stays empty for a missing or blank token, which lets set_connection tell "none given"
        // from a value.
        std::optional<std::string> given;
        if (!token.empty()) given = std::move(token);
        auto op = state_change(
            call.api, 500, [url = std::move(url), given = std::move(given)](state::AgentState& s) {
              return s.set_connection(url, given);
            });
        co_return co_await std::move(op);
      });

  routes.add_json<LogUploadBody>(
      "/api/log-upload", [](RouteCall call, LogUploadBody body) -> Task<Reply> {
        auto op = state_change(call.api, 500, [on = body.enabled](state::AgentState& s) {
          return s.set_log_upload(on);
        });
        co_return co_await std::move(op);
      });

  routes.add_json<NoticeCollapsedBody>("/api/notice/collapsed",
                                       [](RouteCall call, NoticeCollapsedBody body) -> Task<Reply> {
                                         // This call reports no failure and runs without a pool
                                         // job; the reply is a plain ok, not the status body.
                                         call.api.state->set_notice_collapsed(body.collapsed);
                                         co_return ok_reply();
                                       });

  // Only sends the request on; nothing in the local state is changed here, and without a way to
  // send it the answer is 409 "offline".
  routes.add_json<PinBody>("/api/code/pin", [](RouteCall call, PinBody body) -> Task<Reply> {
    co_return queued_for_server(call.api, {protocol::AgentToServer::SetCodePinned{body.pinned}});
  });
}

}  // namespace velmora::api
