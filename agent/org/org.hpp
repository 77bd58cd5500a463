// The company-server client: the company base address, the saved company login held in memory,
// the three request operations, the mapping of the company server's error replies, the allow
// list of pass-through calls and the body filter.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent/device/system.hpp"
#include "agent/http/client.hpp"
#include "agent/org/login.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace velmora::state {
class AgentState;
}

namespace velmora::org {

using runtime::Task;

// A failed company request as the local API answers it.
struct ApiError {
  std::string code;
  std::uint16_t status = 0;
  bool operator==(const ApiError&) const = default;
};

// The company server's answer: its status and its body (null when the body was empty, not JSON
// or could not be read in full).
struct Outcome {
  std::uint16_t status = 0;
  nlohmann::json body;
};

inline constexpr std::chrono::seconds kCompanyTimeout{15};
inline constexpr std::chrono::seconds kDeviceActionTimeout{35};

// One per agent run, shared by every request handler.
class OrgClient {
 public:
  OrgClient(std::filesystem::path session_path, std::shared_ptr<const http::Client> client,
            std::optional<OrgSession> session)
      : session_path_(std::move(session_path)),
        client_(std::move(client)),
        session_(std::move(session)) {}

  const std::filesystem::path& session_path() const { return session_path_; }
  const http::Client& http() const { return *client_; }

  // A copy of the login, whatever server it belongs to.
  std::optional<OrgSession> current() const;
  // Puts a new login in place of whatever was held.
  void replace(OrgSession session);
  // Forgets the login in memory; true when one was held.
  void clear();

 private:
  const std::filesystem::path session_path_;
  const std::shared_ptr<const http::Client> client_;
  mutable std::mutex mu_;
  std::optional<OrgSession> session_;
};

// The saved-login file beside the configuration file.
std::filesystem::path org_session_path(const std::filesystem::path& config_path);

// Builds the client (total limit 15 s per request, no redirects, TLS with the agent's CA file)
// and loads the saved login once.
Result<std::shared_ptr<OrgClient>> org_client(std::filesystem::path session_path,
                                              std::optional<std::filesystem::path> ca_file);

// The agent's general HTTP client: connect 15 s, read 60 s, no total limit, no redirects.
Result<std::shared_ptr<http::Client>> api_http_client(std::optional<std::filesystem::path> ca_file);

// `http_base_url` of the live server address.
std::string company_server_base(const state::AgentState& state);

// The login when it belongs to `base` (byte for byte); a login of another server is kept.
std::optional<OrgSession> org_session_snapshot(const OrgClient& client, std::string_view base);
OrgSessionPublic org_session_public(const OrgClient& client, std::string_view base);
// Forgets the login in memory and on disk, whatever server it belongs to.
void org_logout(OrgClient& client);

// The body's top-level "error" string (even empty), else "server_error"; the status kept.
ApiError api_error_from_json(std::uint16_t status, const nlohmann::json& body);

struct Reply {
  std::uint16_t status = 200;
  std::string body;  // JSON text
  bool operator==(const Reply&) const = default;
};
Reply json_reply(std::uint16_t status, const nlohmann::json& body);
Reply error_reply(std::uint16_t status, std::string_view code);
// {"error": code}; the status passes only when it lies in 400..599, every other one is 502 (a
// 1xx, 2xx or 3xx would read as success or break the pages' fetch).
Reply upstream_error_reply(const ApiError& error);

// The allow list of pass-through calls: method exactly "GET" or "POST", path byte for byte.
bool org_call_allowed(std::string_view method, std::string_view path);
// "/api/devices/" + 9 digits + "/" + word, nothing more: the 9 digits.
std::optional<std::string> device_action_path(std::string_view path, std::string_view word);
// Only "name" and "group_id" of a device update ("/admin/api/devices/" + 9 digits); a body that
// is no object becomes {}; every other path's body unchanged.
nlohmann::json org_call_body(std::string_view path, nlohmann::json body);

using device::computer_name;

// Sends one prepared request of the company client, awaited without a thread. No reply head (no
// connection, TLS failure, time-out): WARN "company server request failed: {}" and 502
// "server_unreachable". The status is not looked at.
Task<std::expected<Outcome, ApiError>> org_send(const OrgClient& client, http::Request request);

// POST of `body` to base + path without a login: the 2xx body or the mapped error.
Task<std::expected<nlohmann::json, ApiError>> org_post(const OrgClient& client, std::string base,
                                                       std::string path, nlohmann::json body);

// An allow-listed call with the saved login as Bearer token: 403 "not_allowed" and 401
// "login_required" without sending; a 401 other than the three sign-in words forgets the login.
Task<std::expected<nlohmann::json, ApiError>> org_call(OrgClient& client, std::string base,
                                                       std::string method, std::string path,
                                                       std::optional<nlohmann::json> body);

// A JSON POST request of the company client.
http::Request json_post(std::string url, const nlohmann::json& body);

}  // namespace velmora::org
