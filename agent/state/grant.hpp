// Checking a server-signed viewer grant.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent/state/passwords.hpp"
#include "protocol/signal.hpp"

namespace velmora::state {

// Whether 32 bytes are the encoding of a point of the Ed25519 curve, decoded strictly: y below
// the field prime, the point on the curve, and not "negative zero".
bool ed25519_point_valid(const std::array<std::uint8_t, 32>& key);

// Remembers a nonce until `exp` after removing the expired ones; false when it was seen before.
bool remember_nonce(GrantReplayCache& cache, const std::string& nonce, std::int64_t exp,
                    std::int64_t now);

// The grant, or "bad_key", "bad_signature", "bad_grant", "wrong_device", "expired", "replayed",
// decided in that order. A grant is good while it expires within the next 1 to 120 seconds.
std::expected<protocol::Grant, std::string> verify_grant(
    const std::array<std::uint8_t, 32>& key, std::string_view grant, std::string_view signature,
    std::string_view device_id, std::uint64_t now, GrantReplayCache& cache);

// Equal lengths and equal bytes with ASCII letters folded to lower case.
bool fingerprint_eq(std::string_view a, std::string_view b);

}  // namespace velmora::state
