/*
 * Answers the agent's company routes by calling the company server, opening the viewer or opening
 * the browser, and wraps each outcome in a Reply. A typical handler checks its input, builds a
 * JSON body, awaits one request and maps a failure through upstream_error_reply. The login is
 * shared through ctx.org and belongs to one server base: sign-in replaces it, while logout and a
 * 401 at self-registration drop it. The coroutines hold ctx by reference across their awaits, so
 * the context must outlive the task.
 */
#include "agent/org/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent/org/links.hpp"
#include "agent/signal_client/signal_text.hpp"
#include "agent/state/agent_state.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "protocol/code.hpp"
#include "protocol/proof.hpp"

namespace velmora::org {

namespace {

using nlohmann::json;

// Reads the login held at the moment of the call, so handlers that change the login call this
// last.
Reply public_reply(const OrgContext& ctx, std::string_view base) {
  return {200, protocol::json::to_string(org_session_public(*ctx.org, base))};
}

Reply opened_reply(bool opened, const std::string& url) {
  json body = json::object();
  body["opened"] = opened;
  body["url"] = url;
  return json_reply(200, body);
}

// The result holds the device secret, so keep it out of log lines and replies.
json device_credentials(const state::AgentState& state) {
  json body = json::object();
  body["device_id"] = state.identity().device_id;
  body["device_secret"] = state.identity().device_secret;
  return body;
}

std::string viewer_server(const state::AgentState& state) {
  return signal_client::viewer_signal_url(state.connection().server_url);
}

// Hands the address to the desktop's viewer hook: opened, or the hook's error reply.
std::expected<bool, Reply> open_viewer(const OrgContext& ctx, const std::string& url,
                                       const std::string& display) {
  // Having no hook is not an error: false goes into the reply as "opened", next to the address
  // that was built.
  if (!ctx.open_viewer || !*ctx.open_viewer) return false;
  auto opened = (*ctx.open_viewer)(url, display);
  if (!opened) return std::unexpected(error_reply(500, opened.error()));
  return true;
}

}  // namespace

Reply get_org(const OrgContext& ctx) {
  return public_reply(ctx, company_server_base(*ctx.state));
}

Task<Reply> post_org_logout(const OrgContext& ctx) {
  // Read once before the await, so the request and the final reply concern the same server even if
  // the connection settings change meanwhile.
  std::string base = company_server_base(*ctx.state);
  // The server is told first because the request needs the token that org_logout is about to drop.
  // Without a login for this base there is nothing to send.
  if (auto session = org_session_snapshot(*ctx.org, base)) {
    http::Request request = json_post(base + "/api/auth/logout", json::object());
    request.headers.emplace_back("Authorization", "Bearer " + session->token);
    auto op = org_send(*ctx.org, std::move(request));
    (void)co_await std::move(op);
  }
  // Runs whatever the server answered, so an unreachable server cannot keep the user logged in
  // here.
  org_logout(*ctx.org);
  log::info("agent::org", "logged out of the company account");
  co_return public_reply(ctx, base);
}

Task<Reply> get_org_server_info(const OrgContext& ctx) {
  std::string base = company_server_base(*ctx.state);
  http::Request request;
  request.url = base + "/api/server-info";
  auto op = org_send(*ctx.org, std::move(request));
  auto sent = co_await std::move(op);
  // A failed request, another status or a body that is no object all end in a 200 with signup
  // false, so the caller sees sign-up as off, not an error.
  if (sent && sent->status == 200 && sent->body.is_object()) co_return json_reply(200, sent->body);
  json off = json::object();
  off["signup"] = false;
  co_return json_reply(200, off);
}

Task<Reply> get_pairings(const OrgContext& ctx) {
  auto op = org_post(*ctx.org, company_server_base(*ctx.state), "/api/device-pairings",
                     device_credentials(*ctx.state));
  auto got = co_await std::move(op);
  if (!got) co_return upstream_error_reply(got.error());
  co_return json_reply(200, *got);
}

Task<Reply> post_pairings_revoke(const OrgContext& ctx, RevokeBody body) {
  // Exactly one of the two must be given. A user_id together with all=true compares true == true
  // and is refused; neither compares false == false and is refused too; a user_id alone passes.
  if (body.user_id.has_value() == body.all) co_return error_reply(400, "bad_request");
  json request = device_credentials(*ctx.state);
  if (body.user_id)
    request["user_id"] = *body.user_id;
  else
    request["all"] = true;
  auto op = org_post(*ctx.org, company_server_base(*ctx.state), "/api/device-pairings/revoke",
                     std::move(request));
  auto got = co_await std::move(op);
  if (!got) co_return upstream_error_reply(got.error());
  log::event(log::Level::Info, "agent::api", {{"all", body.all}},
             "removed accounts that connected without the code");
  co_return json_reply(200, *got);
}

Task<Reply> post_org_connect(const OrgContext& ctx, OrgConnectBody body) {
  // This reference stays valid across the awaits because body is a by-value parameter kept in the
  // coroutine frame.
  const std::string& device = body.device_id;
  // The id must be nine ASCII digits: "123456789" passes, while "12345678" and "12345678a" are
  // refused before anything is sent.
  if (device.size() != 9 || device.find_first_not_of("0123456789") != std::string::npos)
    co_return error_reply(400, "bad_request");
  json request = json::object();
  request["device_id"] = device;
  auto op = org_call(*ctx.org, company_server_base(*ctx.state), "POST", "/api/connect-ticket",
                     std::move(request));
  auto got = co_await std::move(op);
  if (!got) co_return upstream_error_reply(got.error());
  // Points into *got without a copy, so got must stay unchanged until the address is built. A
  // successful answer without a text ticket leaves it null and becomes a 502.
  const json* ticket = nullptr;
  if (got->is_object()) {
    auto it = got->find("ticket");
    if (it != got->end() && it->is_string()) ticket = &*it;
  }
  if (!ticket) co_return error_reply(502, "server_error");
  std::string name = label_of(body.name);
  std::string url =
      viewer_device_url(ctx.port, viewer_server(*ctx.state), device, ticket->get<std::string>(),
                        name, computer_name(), ctx.ui_token);
  // The address carries the ticket and the UI token, which is why the log line below names just
  // the device. An empty name falls back to the device number as the display text.
  auto opened = open_viewer(ctx, url, name.empty() ? device : name);
  if (!opened) co_return opened.error();
  log::event(log::Level::Info, "agent::api", {{"device", device}}, "opening a company device");
  co_return opened_reply(*opened, url);
}

Task<Reply> post_org_login(const OrgContext& ctx, OrgLoginBody body) {
  // The session stores this same base, so the token stays tied to the server that issued it even
  // if the settings change during the await.
  std::string base = company_server_base(*ctx.state);
  std::string username(trim_white_space(body.username));
  json request = json::object();
  request["username"] = username;
  request["password"] = body.password;
  // Only the ends are trimmed, so " 123 456 " is sent as "123 456", and a code of nothing but
  // white space is left out. The password above goes out exactly as typed.
  if (body.totp) {
    std::string totp(trim_white_space(*body.totp));
    if (!totp.empty()) request["totp"] = totp;
  }
  auto op = org_send(*ctx.org, json_post(base + "/api/auth/app-login", request));
  auto sent = co_await std::move(op);
  if (!sent) co_return upstream_error_reply(sent.error());
  // Only a plain 200 signs in. A 201 takes the error path even when its body has a token.
  if (sent->status != 200)
    co_return upstream_error_reply(api_error_from_json(sent->status, sent->body));
  const json& reply = sent->body;
  // The order of these checks matters: operator[] on a const json needs an object that has the
  // key, so each lookup follows its contains.
  if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string())
    co_return error_reply(502, "server_error");
  OrgSession session;
  session.server = base;
  session.token = reply["token"].get<std::string>();
  session.username = reply.contains("username") && reply["username"].is_string()
                         ? reply["username"].get<std::string>()
                         : username;
  // The comparison is with a JSON boolean, so a number 1 or a text "true" counts as false.
  session.is_admin = reply.contains("is_admin") && reply["is_admin"] == true;
  session.is_client = reply.contains("is_client") && reply["is_client"] == true;
  if (reply.contains("company") && reply["company"].is_object()) {
    const json& company = reply["company"];
    // An empty company name leaves the field unset, so the public view shows null instead of an
    // empty text.
    if (company.contains("name") && company["name"].is_string() &&
        !company["name"].get<std::string>().empty())
      session.company = company["name"].get<std::string>();
  }
  // Sealing and writing the file may block, so they run on the blocking pool. The job gets its own
  // copies of path and session, because session is still needed here and is moved away at the end.
  auto save = runtime::run_blocking(
      *ctx.blocking,
      [path = ctx.org->session_path(), session] { return save_org_session(path, session); },
      "save the company login");
  auto saved = co_await std::move(save);
  // The outer result tells whether the job ran, the inner one whether the save worked. Neither
  // failure stops the sign-in: the login then lasts for this run but is not on disk for the next
  // start.
  if (!saved)
    log::error("agent::org", "cannot save the company login");
  else if (!*saved)
    log::error("agent::org", "cannot save the company login: {:#}", saved->error());
  // Must stay before the move below, which would leave the username unspecified.
  log::event(log::Level::Info, "agent::org", {{"user", session.username}},
             "logged in to the company account");
  ctx.org->replace(std::move(session));
  co_return public_reply(ctx, base);
}

Task<Reply> post_org_register_self(const OrgContext& ctx, RegisterSelfBody body) {
  // The first trim keeps leading blanks from using up the 40 characters; the second removes a
  // blank that the cut left at the end.
  std::string name(trim_white_space(first_chars(trim_white_space(body.name), 40)));
  std::string base = company_server_base(*ctx.state);
  auto session = org_session_snapshot(*ctx.org, base);
  if (!session) co_return error_reply(401, "login_required");
  json request = device_credentials(*ctx.state);
  request["name"] = name;
  request["group_id"] = body.group_id ? json(*body.group_id) : json(nullptr);
  request["reregister"] = body.reregister;
  http::Request post = json_post(base + "/api/devices/register-self", request);
  post.headers.emplace_back("Authorization", "Bearer " + session->token);
  auto op = org_send(*ctx.org, std::move(post));
  auto sent = co_await std::move(op);
  if (!sent) co_return upstream_error_reply(sent.error());
  // Any 401 drops the login here, without looking at the error word in the body.
  if (sent->status == 401) {
    org_logout(*ctx.org);
    co_return error_reply(401, "login_required");
  }
  // The whole 2xx range is answered as 200 with the server's body, so a 201 for a new device
  // reaches the caller as 200.
  if (sent->status >= 200 && sent->status <= 299) {
    log::event(log::Level::Info, "agent::org", {{"device", ctx.state->identity().device_id}},
               "registered this computer as a company device");
    co_return json_reply(200, sent->body);
  }
  co_return upstream_error_reply(api_error_from_json(sent->status, sent->body));
}

// Nothing is checked here: org_call refuses disallowed method and path pairs and missing logins,
// and its errors come back through the same mapping.
Task<Reply> post_org_call(const OrgContext& ctx, OrgCallBody body) {
  auto op = org_call(*ctx.org, company_server_base(*ctx.state), std::move(body.method),
                     std::move(body.path), std::move(body.body));
  auto got = co_await std::move(op);
  if (!got) co_return upstream_error_reply(got.error());
  co_return json_reply(200, *got);
}

Task<Reply> post_org_pair(const OrgContext& ctx, OrgPairBody body) {
  // The parsed code is what gets sent, not the text as typed.
  auto code = protocol::parse_code(body.code);
  if (!code) co_return error_reply(400, "bad_code");
  json request = json::object();
  request["code"] = *code;
  request["name"] = label_of(body.name);
  request["viewer_name"] = computer_name();
  auto op = org_call(*ctx.org, company_server_base(*ctx.state), "POST", "/api/devices/pair",
                     std::move(request));
  auto got = co_await std::move(op);
  if (!got) co_return upstream_error_reply(got.error());
  std::string device;
  // Serializing accepts an id of any JSON type, where get<std::string> would throw on a number.
  if (got->is_object() && got->contains("device_id"))
    device = protocol::json::to_string((*got)["device_id"]);
  log::event(log::Level::Info, "agent::api", {{"device", device}},
             "registered a company device by its code");
  co_return json_reply(200, *got);
}

// Needs no request to the company server and no company login: the address is built from the code
// and the viewer server alone, so this is a plain function.
Reply post_connect(const OrgContext& ctx, ConnectBody body) {
  auto code = protocol::parse_code(body.code);
  if (!code) return error_reply(400, "bad_code");
  std::string name = label_of(body.name);
  std::string url =
      viewer_code_url(ctx.port, viewer_server(*ctx.state), *code, name, computer_name());
  auto opened = open_viewer(ctx, url, name.empty() ? protocol::format_code(*code) : name);
  if (!opened) return opened.error();
  return opened_reply(*opened, url);
}

Task<Reply> post_open_link(const OrgContext& ctx, LinkBody body) {
  // Checked first, so a dry run neither asks for a download link nor opens a browser.
  if (ctx.state->dry_run()) co_return error_reply(409, "dry_run");
  std::string url;
  // The caller picks a page by name and never passes an address. Names other than signup and
  // storage go to legal_link, and one it does not know is a 400.
  if (body.page == "signup") {
    url = signup_link(company_server_base(*ctx.state));
  } else if (body.page == "storage") {
    if (!body.item_id) co_return error_reply(400, "unknown page");
    json request = json::object();
    request["item_ids"] = json::array({*body.item_id});
    auto op = org_call(*ctx.org, company_server_base(*ctx.state), "POST", "/api/storage/download",
                       std::move(request));
    auto got = co_await std::move(op);
    if (!got) co_return upstream_error_reply(got.error());
    // Stays empty unless the first link is an object with a text url. One item was asked for, so
    // later links are ignored.
    std::string candidate;
    if (got->is_object() && got->contains("links")) {
      const json& links = (*got)["links"];
      if (links.is_array() && !links.empty() && links[0].is_object() && links[0].contains("url") &&
          links[0]["url"].is_string())
        candidate = links[0]["url"].get<std::string>();
    }
    // This address comes from a server answer and not from local code, so it must pass the http
    // check before the browser gets it.
    auto checked = checked_http_url(candidate);
    if (!checked) co_return error_reply(400, "bad_url");
    url = std::move(*checked);
  } else if (auto legal = legal_link(body.page)) {
    url = std::move(*legal);
  } else {
    co_return error_reply(400, "unknown page");
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto opened = open_in_browser(ex, ctx.link_opener, url);
  if (!opened) {
    log::warn("agent::api", "cannot open the browser: {:#}", opened.error());
    co_return error_reply(500, "cannot open the browser");
  }
  co_return json_reply(200, json{{"ok", true}});
}

}  // namespace velmora::org
