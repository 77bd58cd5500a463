/*
 * Builds the accepted Host and Origin values from the port in use and tests a request's headers
 * against them, then its token. The first test that fails decides the reply, and the later ones do
 * not run.
 */
#include "agent/api/guard.hpp"

#include <fmt/format.h>

#include "protocol/proof.hpp"

namespace velmora::api {

std::array<std::string, 2> allowed_hosts(std::uint16_t port) {
  return {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
}

std::array<std::string, 2> allowed_origins(std::uint16_t port) {
  return {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port)};
}

std::optional<Reply> api_guard(const GuardedHeaders& headers, std::uint16_t port,
                               std::string_view ui_token) {
  auto accepted = [](std::string_view v, const std::array<std::string, 2>& list) {
    return is_header_text(v) && (v == list[0] || v == list[1]);
  };
  // The match is exact, port included: for port 8080 "localhost:8080" passes and "localhost" alone
  // is refused.
  if (headers.host.empty() || !accepted(headers.host.front(), allowed_hosts(port)))
    return error_reply(403, "bad_host");
  if (headers.origin.size() > 1 ||
      (headers.origin.size() == 1 && !accepted(headers.origin.front(), allowed_origins(port))))
    return error_reply(403, "bad_origin");
  // The count is tested first, so front() is not called on an empty list.
  if (headers.token.size() != 1 || !is_header_text(headers.token.front()) ||
      !protocol::ct_eq(headers.token.front(), ui_token))
    return error_reply(401, "bad_token");
  return std::nullopt;
}

}  // namespace velmora::api
