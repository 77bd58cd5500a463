// Password proof and key derivation: HMAC-SHA256, PBKDF2-HMAC-SHA256, the proof MAC, the DTLS
// fingerprint of an SDP text, constant-time comparison and standard Base64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmora::protocol {

// A SHA-256 or HMAC-SHA256 output.
using Digest = std::array<std::uint8_t, 32>;
// A password key: pbkdf2_sha256 of one secret.
using Key = Digest;
// The HMAC key block K0 of RFC 2104.
using HmacKeyBlock = std::array<std::uint8_t, 64>;

// The iteration count of every password key.
inline constexpr std::uint32_t kPasswordIterations = 100000;

// The bytes of a text, for the functions below.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A key longer than 64 bytes is replaced by its SHA-256 digest; the rest is zero-filled.
HmacKeyBlock hmac_sha256_key(std::span<const std::uint8_t> key);

// PBKDF2-HMAC-SHA256 with one 32-byte block. An iteration count of 0 counts as 1.
Key pbkdf2_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations);

// HMAC-SHA256 under the key over the challenge, then the offer fingerprint, then the answer
// fingerprint, concatenated without separators.
Digest auth_proof_mac(const Key& key, std::span<const std::uint8_t> challenge,
                      std::string_view offer_fingerprint, std::string_view answer_fingerprint);

// The first complete "a=fingerprint:" line of the SDP: its hash name as written and its digest,
// ASCII letters upper-cased.
struct SdpFingerprint {
  std::string hash;
  std::string digest;
};
std::optional<SdpFingerprint> sdp_fingerprint_line(std::string_view sdp);
// The digest of that line: what a grant or a password proof is bound to.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

// Equal lengths and equal bytes; the bytes are compared in constant time.
bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ct_eq(std::string_view a, std::string_view b);

// Standard Base64 (RFC 4648 section 4), padded with "=".
std::string base64_encode(std::span<const std::uint8_t> data);

// Decodes standard padded Base64 and accepts only the canonical form: length a multiple of 4, no
// white space, "=" only as the padding the length needs, unused bits zero.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace velmora::protocol
