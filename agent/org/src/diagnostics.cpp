#include "agent/http/address.hpp"
#include "agent/org/routes.hpp"
#include "agent/state/agent_state.hpp"
#include "platform/log.hpp"
#include "protocol/proof.hpp"

namespace velmora::org {

void PendingDiag::put(PendingBundle bundle) {
  std::lock_guard lock(mu_);
  bundle_ = std::move(bundle);
}

std::optional<PendingBundle> PendingDiag::copy() const {
  std::lock_guard lock(mu_);
  return bundle_;
}

void PendingDiag::clear_if(std::string_view id) {
  std::lock_guard lock(mu_);
  if (bundle_ && bundle_->id == id) bundle_.reset();
}

std::string_view DiagSendError::code() const {
  switch (kind) {
    case DiagSendErrorKind::NotRegistered:
      return "not_registered";
    case DiagSendErrorKind::RateLimited:
      return "rate_limited";
    case DiagSendErrorKind::TooLarge:
      return "too_large";
    case DiagSendErrorKind::Unsupported:
      return "unsupported";
    case DiagSendErrorKind::Other:
      break;
  }
  return "unreachable";
}

Task<std::expected<DiagSendResult, DiagSendError>> upload_diag_report(const http::Client& client,
                                                                      std::string base,
                                                                      std::string device_id,
                                                                      std::string device_secret,
                                                                      std::string compact_bundle) {
  using K = DiagSendErrorKind;
  using Sent = std::expected<DiagSendResult, DiagSendError>;
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/agent/reports";
  if (auto secure = http::check_secure_address(request.url); !secure)
    co_return Sent(std::unexpected(
        DiagSendError{K::Other, fmt::format("diagnostics upload is off: {}", secure.error())}));
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Device-Id", std::move(device_id)},
                     {"Authorization", "Bearer " + device_secret}};
  request.body = std::move(compact_bundle);
  request.total_timeout = std::chrono::seconds(90);
  long status = 0;
  std::string body;
  http::ResponseHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> piece) {
    if (body.size() + piece.size() > 1024 * 1024) return false;
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto op = client.request(std::move(request), std::move(handlers));
  auto sent = co_await std::move(op);
  if (status == 0)
    co_return Sent(std::unexpect, DiagSendError{K::Other, sent ? "no reply" : sent.error().full()});
  if (status < 200 || status > 299) {
    switch (status) {
      case 401:
        co_return Sent(std::unexpect, DiagSendError{K::NotRegistered, {}});
      case 429:
        co_return Sent(std::unexpect, DiagSendError{K::RateLimited, {}});
      case 413:
        co_return Sent(std::unexpect, DiagSendError{K::TooLarge, {}});
      case 404:
      case 405:
      case 503:
        co_return Sent(std::unexpect, DiagSendError{K::Unsupported, {}});
      default:
        co_return Sent(std::unexpect, DiagSendError{K::Other, "HTTP " + std::to_string(status)});
    }
  }
  if (!sent) co_return Sent(std::unexpect, DiagSendError{K::Other, "bad reply"});
  auto value = protocol::json::read<nlohmann::json>(body);
  auto result = protocol::json::read<DiagSendResult>(body);
  if (!value || !value->is_object() || !result)
    co_return Sent(std::unexpect, DiagSendError{K::Other, "bad reply"});
  co_return std::move(*result);
}

Task<Reply> post_diagnostics_send(const OrgContext& ctx, DiagSendBody body) {
  auto pending = ctx.pending_diag->copy();
  if (!pending || !protocol::ct_eq(pending->id, body.id)) co_return error_reply(409, "expired");
  auto compact = pending->with_memo(body.memo);
  if (!ctx.http) co_return error_reply(500, "internal");
  std::string base = http::http_base_url(ctx.state->connection().server_url);
  while (base.ends_with('/'))
    base.pop_back();
  std::expected<DiagSendResult, DiagSendError> sent;
  if (!compact) {
    sent = std::unexpected(DiagSendError{DiagSendErrorKind::Other, compact.error().full()});
  } else {
    const state::Identity& id = ctx.state->identity();
    auto http = ctx.http;  // held while the upload runs
    auto job = upload_diag_report(*http, base, id.device_id, id.device_secret, std::move(*compact));
    sent = co_await std::move(job);
  }
  if (!sent) {
    const DiagSendError& e = sent.error();
    log::warn("agent::api", "diagnostics report not sent: {}",
              e.kind == DiagSendErrorKind::Other ? std::string_view(e.text) : e.code());
    co_return error_reply(502, e.code());
  }
  log::info("agent::api", "diagnostics report sent: {}", sent->no);
  ctx.pending_diag->clear_if(pending->id);
  co_return Reply{200, protocol::json::to_string(*sent)};
}

}  // namespace velmora::org
