// The request guard of the API routes: only the owner's pages on this computer get through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/routes.hpp"

namespace velmora::api {

// "127.0.0.1:{port}" and "localhost:{port}".
std::array<std::string, 2> allowed_hosts(std::uint16_t port);
// "http://127.0.0.1:{port}" and "http://localhost:{port}".
std::array<std::string, 2> allowed_origins(std::uint16_t port);

// The values of the guarded headers, each as often as the request carries it.
struct GuardedHeaders {
  std::vector<std::string_view> host;
  std::vector<std::string_view> origin;
  std::vector<std::string_view> token;  // "x-velmora-token"
};

// None when the request may pass; otherwise 403 "bad_host" (Host missing, not text or not
// accepted), 403 "bad_origin" (an Origin that is not text or not accepted, or more than one),
// 401 "bad_token" (token missing, not text, not equal in constant time, or more than one), tested
// in this order. An absent Origin passes.
std::optional<Reply> api_guard(const GuardedHeaders& headers, std::uint16_t port,
                               std::string_view ui_token);

}  // namespace velmora::api
