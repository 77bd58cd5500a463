#include "agent/http/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "agent/http/client.hpp"

namespace velmora::http {

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Status check_secure_address(std::string_view url) {
  auto parsed = parse_url(std::string(url));
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http"))
    return fail("{} is not an http address", url);
  if (parsed->scheme == "http" && !is_loopback_host(parsed->host))
    return fail("{} is plain http to another computer", url);
  return {};
}

bool secure_address(std::string_view url) {
  return check_secure_address(url).has_value();
}

Result<std::string> secure_base_url(std::string_view server_url) {
  std::string base = http_base_url(server_url);
  if (auto ok = check_secure_address(base); !ok) return std::unexpected(std::move(ok.error()));
  return base;
}

}  // namespace velmora::http
