// The company-account routes of the local API and the routes that open viewers, links and send
// diagnostics. Each takes the parsed body and the context, and gives the status and JSON reply;
// the HTTP server runs the guard and the body reader before calling them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent/http/client.hpp"
#include "agent/org/org.hpp"
#include "protocol/json.hpp"
#include "runtime/runtime.hpp"

namespace velmora::state {
class AgentState;
}

namespace velmora::org {

// --- Bodies.

struct OrgLoginBody {
  std::string username;
  std::string password;
  std::optional<std::string> totp;
};
struct RegisterSelfBody {
  std::string name;
  std::optional<std::int64_t> group_id;
  bool reregister = false;
};
struct OrgCallBody {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;
};
struct OrgPairBody {
  std::string code;
  std::string name;
};
struct OrgConnectBody {
  std::string device_id;
  std::string name;
};
struct RevokeBody {
  std::optional<std::int64_t> user_id;
  bool all = false;
};
struct ConnectBody {
  std::string code;
  std::string name;
};
struct LinkBody {
  std::string page;
  std::optional<std::uint64_t> item_id;
};
struct DiagSendBody {
  std::string id;
  std::string memo;
};

// --- The diagnostics bundle waiting to be sent.

struct PendingBundle {
  std::string id;
  // The compact JSON of a copy of the bundle with the memo put in (redacted by the bundle's own
  // rules); the held bundle is not changed.
  std::function<Result<std::string>(std::string_view memo)> with_memo;
};

// Filled only by the preview; emptied only by a successful send.
class PendingDiag {
 public:
  void put(PendingBundle bundle);
  std::optional<PendingBundle> copy() const;
  // Empties the slot when it still holds `id`.
  void clear_if(std::string_view id);

 private:
  mutable std::mutex mu_;
  std::optional<PendingBundle> bundle_;
};

struct DiagSendResult {
  std::string no;
  std::uint64_t expires_at = 0;
};

enum class DiagSendErrorKind { NotRegistered, RateLimited, TooLarge, Unsupported, Other };
struct DiagSendError {
  DiagSendErrorKind kind = DiagSendErrorKind::Other;
  std::string text;  // Other only
  std::string_view code() const;
};

// POST base + "/api/agent/reports" with the device id and the device secret as Bearer, 90 s;
// awaited without a thread, the client outliving it; an address that fails
// `http::check_secure_address` is refused before anything is sent.
Task<std::expected<DiagSendResult, DiagSendError>> upload_diag_report(const http::Client& client,
                                                                      std::string base,
                                                                      std::string device_id,
                                                                      std::string device_secret,
                                                                      std::string compact_bundle);

// --- What the routes receive.

// Opens a viewer window for (address, display name); an error text on failure.
using OpenViewerHook = std::shared_ptr<
    const std::function<std::expected<void, std::string>(std::string_view, std::string_view)>>;

struct OrgContext {
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<OrgClient> org;
  std::shared_ptr<const http::Client> http;  // the agent's shared client; none: 500 "internal"
  std::shared_ptr<PendingDiag> pending_diag = std::make_shared<PendingDiag>();
  OpenViewerHook open_viewer;  // none: nothing is opened
  boost::asio::thread_pool* blocking = nullptr;
  std::uint16_t port = 0;
  std::string ui_token;
  std::string link_opener = "xdg-open";
};

// GET /api/org
Reply get_org(const OrgContext& ctx);
// POST /api/org/logout
Task<Reply> post_org_logout(const OrgContext& ctx);
// GET /api/org/server-info
Task<Reply> get_org_server_info(const OrgContext& ctx);
// GET /api/pairings
Task<Reply> get_pairings(const OrgContext& ctx);
// POST /api/pairings/revoke
Task<Reply> post_pairings_revoke(const OrgContext& ctx, RevokeBody body);
// POST /api/org/connect
Task<Reply> post_org_connect(const OrgContext& ctx, OrgConnectBody body);
// POST /api/org/login
Task<Reply> post_org_login(const OrgContext& ctx, OrgLoginBody body);
// POST /api/org/register-self
Task<Reply> post_org_register_self(const OrgContext& ctx, RegisterSelfBody body);
// POST /api/org/call
Task<Reply> post_org_call(const OrgContext& ctx, OrgCallBody body);
// POST /api/org/pair
Task<Reply> post_org_pair(const OrgContext& ctx, OrgPairBody body);
// POST /api/connect
Reply post_connect(const OrgContext& ctx, ConnectBody body);
// POST /api/open-link
Task<Reply> post_open_link(const OrgContext& ctx, LinkBody body);
// POST /api/diagnostics/send
Task<Reply> post_diagnostics_send(const OrgContext& ctx, DiagSendBody body);

}  // namespace velmora::org

namespace velmora::protocol::json {

#define VELMORA_ORG_BODY(T, ...)                            \
  template <>                                               \
  struct RecordSchema<org::T> {                             \
    using R = org::T;                                       \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

VELMORA_ORG_BODY(OrgLoginBody, field<&R::username>("username"), field<&R::password>("password"),
                 field<&R::totp>("totp", Presence::Optional))
VELMORA_ORG_BODY(RegisterSelfBody, field<&R::name>("name", Presence::Default),
                 field<&R::group_id>("group_id", Presence::Optional),
                 field<&R::reregister>("reregister", Presence::Default))
VELMORA_ORG_BODY(OrgCallBody, field<&R::method>("method"), field<&R::path>("path"),
                 field<&R::body>("body", Presence::Optional))
VELMORA_ORG_BODY(OrgPairBody, field<&R::code>("code"), field<&R::name>("name", Presence::Default))
VELMORA_ORG_BODY(OrgConnectBody, field<&R::device_id>("device_id"),
                 field<&R::name>("name", Presence::Default))
VELMORA_ORG_BODY(RevokeBody, field<&R::user_id>("user_id", Presence::Optional),
                 field<&R::all>("all", Presence::Default))
VELMORA_ORG_BODY(ConnectBody, field<&R::code>("code"), field<&R::name>("name", Presence::Default))
VELMORA_ORG_BODY(LinkBody, field<&R::page>("page"),
                 field<&R::item_id>("item_id", Presence::Optional))
VELMORA_ORG_BODY(DiagSendBody, field<&R::id>("id"), field<&R::memo>("memo", Presence::Default))
VELMORA_ORG_BODY(DiagSendResult, field<&R::no>("no"), field<&R::expires_at>("expires_at"))

#undef VELMORA_ORG_BODY

}  // namespace velmora::protocol::json
