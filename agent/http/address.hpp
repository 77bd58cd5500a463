// The one rule for addresses derived from the server address: requests to them carry the
// device's id and secret, a login token or company data, so they go over https, or over plain
// http only to this computer.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::http {

// "localhost" (any case), an IPv4 address in 127.0.0.0/8 written as four decimal numbers, or
// ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// Whether a request to `url` may carry secrets: https, or http to a loopback host. The error
// says why not: "<url> is plain http to another computer" or "<url> is not an http address".
Status check_secure_address(std::string_view url);
bool secure_address(std::string_view url);

// `http_base_url` of the server address when it passes `check_secure_address`, else its error.
Result<std::string> secure_base_url(std::string_view server_url);

}  // namespace velmora::http
