#include "agent/org/links.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "runtime/process.hpp"

extern char** environ;

namespace velmora::org {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string viewer_code_url(std::uint16_t port, std::string_view server, std::string_view code,
                            std::string_view name, std::string_view from) {
  return fmt::format("http://127.0.0.1:{}/index.html#code={}&server={}&name={}&from={}", port,
                     percent_encode(code), percent_encode(server), percent_encode(name),
                     percent_encode(from));
}

std::string viewer_device_url(std::uint16_t port, std::string_view server, std::string_view device,
                              std::string_view ticket, std::string_view name, std::string_view from,
                              std::string_view t) {
  return fmt::format(
      "http://127.0.0.1:{}/index.html#device={}&ticket={}&server={}&name={}&from={}&t={}", port,
      percent_encode(device), percent_encode(ticket), percent_encode(server), percent_encode(name),
      percent_encode(from), percent_encode(t));
}

std::optional<std::string> checked_http_url(std::string_view text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) return std::nullopt;
  if (text.size() < 8 || text.size() > 2000) return std::nullopt;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Scalar s = decode_utf8(text, pos);
    char32_t c = s.value;
    if (is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\'' ||
        c == '`')
      return std::nullopt;
    pos += s.size;
  }
  return std::string(text);
}

std::string signup_link(std::string_view base) {
  return std::string(base) + "/home.html?signup=1";
}

std::optional<std::string> legal_link(std::string_view page) {
  if (page == "terms") return std::string(kSiteUrl) + "/ko/terms";
  if (page == "privacy") return std::string(kSiteUrl) + "/ko/privacy";
  return std::nullopt;
}

Status open_in_browser(runtime::Executor ex, const std::string& program,
                       const std::string& address) {
  return runtime::start_program(std::move(ex), program, {address});
}

std::string label_of(std::string_view name) {
  return std::string(first_chars(trim_white_space(name), 40));
}

}  // namespace velmora::org
