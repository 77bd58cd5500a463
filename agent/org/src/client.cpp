#include <unistd.h>

#include <array>
#include <climits>

#include "agent/http/address.hpp"
#include "agent/org/org.hpp"
#include "agent/state/agent_state.hpp"
#include "platform/log.hpp"
#include "protocol/json.hpp"

namespace velmora::org {

namespace {

// A reply body larger than this counts as unreadable.
constexpr std::size_t kMaxReplyBody = 16 * 1024 * 1024;

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && all_digits(s);
}

// `path` is `prefix` followed by an id of min..max digits and then exactly one of `tails`.
bool id_path(std::string_view path, std::string_view prefix, std::size_t min, std::size_t max,
             std::initializer_list<std::string_view> tails) {
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9')
    ++n;
  if (n < min || n > max) return false;
  rest.remove_prefix(n);
  for (std::string_view tail : tails)
    if (rest == tail) return true;
  return false;
}

}  // namespace

std::optional<OrgSession> OrgClient::current() const {
  std::lock_guard lock(mu_);
  return session_;
}

void OrgClient::replace(OrgSession session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

void OrgClient::clear() {
  std::lock_guard lock(mu_);
  session_.reset();
}

std::filesystem::path org_session_path(const std::filesystem::path& config_path) {
  return config_path.parent_path() / kOrgSessionFileName;
}

Result<std::shared_ptr<OrgClient>> org_client(std::filesystem::path session_path,
                                              std::optional<std::filesystem::path> ca_file) {
  http::ClientOptions options;
  options.ca_file = std::move(ca_file);
  options.connect_timeout = kCompanyTimeout;
  options.total_timeout = kCompanyTimeout;
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected(std::move(client.error()));
  auto session = load_org_session(session_path);
  return std::make_shared<OrgClient>(std::move(session_path), std::move(*client),
                                     std::move(session));
}

Result<std::shared_ptr<http::Client>> api_http_client(
    std::optional<std::filesystem::path> ca_file) {
  http::ClientOptions options;
  options.ca_file = std::move(ca_file);
  return http::Client::create(std::move(options));
}

std::string company_server_base(const state::AgentState& state) {
  return http::http_base_url(state.connection().server_url);
}

std::optional<OrgSession> org_session_snapshot(const OrgClient& client, std::string_view base) {
  auto session = client.current();
  if (session && session->server == base) return session;
  return std::nullopt;
}

OrgSessionPublic org_session_public(const OrgClient& client, std::string_view base) {
  auto session = org_session_snapshot(client, base);
  if (!session) return {};
  return {true, session->username, session->is_admin, session->is_client, session->company};
}

void org_logout(OrgClient& client) {
  client.clear();
  remove_org_session(client.session_path());
}

ApiError api_error_from_json(std::uint16_t status, const nlohmann::json& body) {
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) return {it->get<std::string>(), status};
  }
  return {"server_error", status};
}

Reply json_reply(std::uint16_t status, const nlohmann::json& body) {
  return {status, protocol::json::to_string(body)};
}

Reply error_reply(std::uint16_t status, std::string_view code) {
  std::string body = "{\"error\":";
  protocol::json::write_string(body, code);
  body += '}';
  return {status, std::move(body)};
}

Reply upstream_error_reply(const ApiError& error) {
  bool passes = error.status >= 400 && error.status <= 599;
  return error_reply(passes ? error.status : 502, error.code);
}

bool org_call_allowed(std::string_view method, std::string_view path) {
  static constexpr std::array<std::string_view, 5> kGet = {
      "/api/auth/me", "/api/devices", "/api/storage", "/admin/api/groups", "/admin/api/storage"};
  static constexpr std::array<std::string_view, 11> kPost = {
      "/api/auth/totp/setup",       "/api/auth/totp/confirm",    "/api/auth/totp/disable",
      "/api/connect-ticket",        "/api/devices/pair",         "/api/storage/download",
      "/admin/api/groups",          "/admin/api/storage/upload", "/admin/api/storage/links",
      "/admin/api/storage/folders", "/admin/api/storage/presets"};
  if (method == "GET") {
    for (auto p : kGet)
      if (path == p) return true;
    return false;
  }
  if (method != "POST") return false;
  for (auto p : kPost)
    if (path == p) return true;
  for (std::string_view word :
       {"favorite", "printer-check", "printer-test", "program", "unpair", "wake"})
    if (device_action_path(path, word)) return true;
  if (id_path(path, "/admin/api/devices/", 9, 9, {""})) return true;
  if (id_path(path, "/admin/api/groups/", 1, 18, {"", "/delete"})) return true;
  for (std::string_view prefix :
       {"/admin/api/storage/folders/", "/admin/api/storage/items/", "/admin/api/storage/presets/"})
    if (id_path(path, prefix, 1, 18, {"", "/delete"})) return true;
  return false;
}

std::optional<std::string> device_action_path(std::string_view path, std::string_view word) {
  constexpr std::string_view prefix = "/api/devices/";
  if (path.size() != prefix.size() + 9 + 1 + word.size() || !path.starts_with(prefix))
    return std::nullopt;
  std::string_view id = path.substr(prefix.size(), 9);
  if (!all_digits(id) || path[prefix.size() + 9] != '/' || path.substr(prefix.size() + 10) != word)
    return std::nullopt;
  return std::string(id);
}

nlohmann::json org_call_body(std::string_view path, nlohmann::json body) {
  constexpr std::string_view prefix = "/admin/api/devices/";
  if (!path.starts_with(prefix) || !digits(path.substr(prefix.size()), 9, 9)) return body;
  nlohmann::json kept = nlohmann::json::object();
  if (!body.is_object()) return kept;
  for (const char* key : {"name", "group_id"}) {
    auto it = body.find(key);
    if (it != body.end()) kept[key] = std::move(*it);
  }
  return kept;
}

http::Request json_post(std::string url, const nlohmann::json& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = protocol::json::to_string(body);
  return request;
}

Task<std::expected<Outcome, ApiError>> org_send(const OrgClient& client, http::Request request) {
  struct Received {
    Status sent;
    std::optional<std::uint16_t> status;
    std::string body;
    bool whole = true;
  };
  // Requests carry a login token, passwords or the device secret.
  if (auto secure = http::check_secure_address(request.url); !secure) {
    log::warn("agent::org", "company server requests are off: {}", secure.error());
    co_return std::unexpected(ApiError{"server_unreachable", 502});
  }
  Received r;
  http::ResponseHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    r.status = static_cast<std::uint16_t>(head.status);
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> piece) {
    if (r.body.size() + piece.size() > kMaxReplyBody) return false;
    r.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  // The client is held by `client`, which the caller keeps while this request runs.
  auto op = client.http().request(std::move(request), std::move(handlers));
  r.sent = co_await std::move(op);
  if (!r.sent) r.whole = false;
  if (!r.status) {
    std::string why = r.sent ? std::string("no reply") : r.sent.error().full();
    log::warn("agent::org", "company server request failed: {}", why);
    co_return std::unexpected(ApiError{"server_unreachable", 502});
  }
  Outcome outcome{*r.status, nullptr};
  if (r.whole && !r.body.empty()) {
    if (auto parsed = protocol::json::read<nlohmann::json>(r.body))
      outcome.body = std::move(*parsed);
  }
  co_return outcome;
}

Task<std::expected<nlohmann::json, ApiError>> org_post(const OrgClient& client, std::string base,
                                                       std::string path, nlohmann::json body) {
  auto op = org_send(client, json_post(base + path, body));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (sent->status >= 200 && sent->status <= 299) co_return std::move(sent->body);
  co_return std::unexpected(api_error_from_json(sent->status, sent->body));
}

Task<std::expected<nlohmann::json, ApiError>> org_call(OrgClient& client, std::string base,
                                                       std::string method, std::string path,
                                                       std::optional<nlohmann::json> body) {
  if (!org_call_allowed(method, path)) co_return std::unexpected(ApiError{"not_allowed", 403});
  auto session = org_session_snapshot(client, base);
  if (!session) co_return std::unexpected(ApiError{"login_required", 401});
  http::Request request;
  if (method == "GET") {
    request.url = base + path;
  } else {
    request = json_post(base + path,
                        org_call_body(path, body ? std::move(*body) : nlohmann::json::object()));
  }
  for (std::string_view word : {"printer-check", "printer-test", "program", "wake"}) {
    if (device_action_path(path, word)) {
      request.total_timeout = kDeviceActionTimeout;
      break;
    }
  }
  request.headers.emplace_back("Authorization", "Bearer " + session->token);
  auto op = org_send(client, std::move(request));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (sent->status >= 200 && sent->status <= 299) co_return std::move(sent->body);
  ApiError error = api_error_from_json(sent->status, sent->body);
  if (error.status == 401 && error.code != "invalid_totp" && error.code != "wrong_password" &&
      error.code != "invalid_credentials") {
    org_logout(client);
    co_return std::unexpected(ApiError{"login_required", 401});
  }
  co_return std::unexpected(std::move(error));
}

}  // namespace velmora::org
