#include "base/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace velmora {

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  wipe(std::span<std::uint8_t>(bytes));
}

}  // namespace velmora
