/*
 * Makes an Ed25519 key pair in memory and signs text with it through OpenSSL, returning key and
 * signature in Base64. Failures throw with OpenSSL's error text.
 */
#include "agent/testing/signing_key.hpp"

#include <stdexcept>

#include "protocol/proof.hpp"

namespace velmora::agent_testing {

SigningKey SigningKey::make() {
  ossl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* key = nullptr;
  // The order matters: the context is checked before use, and key stays null until generation
  // succeeds, so a throw here leaves nothing to free.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
    throw std::runtime_error(ossl::error_text("cannot make an Ed25519 key"));
  return SigningKey(ossl::Owned<EVP_PKEY>(key));
}

std::array<std::uint8_t, 32> SigningKey::public_key() const {
  std::array<std::uint8_t, 32> out{};
  std::size_t n = out.size();
  // n goes in as the buffer size and comes back as the length written, which must be the full 32
  // bytes.
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &n) != 1 || n != out.size())
    throw std::runtime_error(ossl::error_text("cannot read the Ed25519 public key"));
  return out;
}

std::string SigningKey::public_b64() const {
  return protocol::base64_encode(public_key());
}

std::string SigningKey::sign(std::string_view text) const {
  ossl::Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t n = sig.size();
  // No digest is named because Ed25519 hashes internally; it also needs the one-shot call over the
  // whole text.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const std::uint8_t*>(text.data()),
                     text.size()) != 1 ||
      n != sig.size())
    throw std::runtime_error(ossl::error_text("cannot sign"));
  return protocol::base64_encode(sig);
}

}  // namespace velmora::agent_testing
