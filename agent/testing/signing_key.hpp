// An Ed25519 key of the test server, made by OpenSSL: it signs grants as the server does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/openssl.hpp"

namespace velmora::agent_testing {

class SigningKey {
 public:
  // A new random key.
  static SigningKey make();

  std::array<std::uint8_t, 32> public_key() const;
  // The raw public key in Base64, as the server sends it at registration.
  std::string public_b64() const;
  // The Base64 signature of `text`.
  std::string sign(std::string_view text) const;

 private:
  explicit SigningKey(ossl::Owned<EVP_PKEY> key) : key_(std::move(key)) {}
  ossl::Owned<EVP_PKEY> key_;
};

}  // namespace velmora::agent_testing
