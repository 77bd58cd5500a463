#include "base/openssl.hpp"

#include <openssl/err.h>

namespace velmora::ossl {
namespace {

std::string text_of(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  return text_of(code);
}

std::string all_errors_text(std::string_view fallback) {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    if (!out.empty()) out += "; ";
    out += text_of(code);
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace velmora::ossl
