// Addresses the agent hands to the desktop: the viewer pages (values in the fragment, so they
// never reach a server), the service's web pages, and the check of an address from the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace velmora::org {

// Every UTF-8 byte outside A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// "http://127.0.0.1:{port}/index.html#code=…&server=…&name=…&from=…"
std::string viewer_code_url(std::uint16_t port, std::string_view server, std::string_view code,
                            std::string_view name, std::string_view from);
// "http://127.0.0.1:{port}/index.html#device=…&ticket=…&server=…&name=…&from=…&t=…"
std::string viewer_device_url(std::uint16_t port, std::string_view server, std::string_view device,
                              std::string_view ticket, std::string_view name, std::string_view from,
                              std::string_view t);

// The text when it starts with "http://" or "https://", is 8..2000 bytes long and holds no
// white space, control character, quote or backtick.
std::optional<std::string> checked_http_url(std::string_view text);

// The maker's public web site, a build setting.
#ifndef VELMORA_SITE_URL
#define VELMORA_SITE_URL "https://velmora.net"
#endif
inline constexpr std::string_view kSiteUrl = VELMORA_SITE_URL;

std::string signup_link(std::string_view base);
// "terms" and "privacy" only.
std::optional<std::string> legal_link(std::string_view page);

// Starts `program` (the desktop's opener, "xdg-open") with the address as its only argument; it
// is reaped on `ex` when it ends, nobody waits for it, and its exit status is not looked at.
Status open_in_browser(runtime::Executor ex, const std::string& program,
                       const std::string& address);

// The label of a viewer or device: trimmed of white space and cut to its first 40 characters.
std::string label_of(std::string_view name);

}  // namespace velmora::org
