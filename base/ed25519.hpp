// Ed25519 signature checks (RFC 8032, pure Ed25519) through OpenSSL.
#pragma once

#include <cstdint>
#include <span>

namespace velmora {

// True when `signature` (64 bytes) is `public_key`'s (32 bytes, raw) signature of `message`; a key
// or signature of another size is false.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace velmora
