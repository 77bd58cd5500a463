// Sealing of secrets for the current user: AES-256-GCM under a per-user key file that only the
// user can read. What one user seals, another user's key cannot open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmora::platform {

// The key file's name inside the key folder; it is created (mode 0600) on first use.
inline constexpr std::string_view kUserKeyFileName = "user-secret.key";

// Sealed form: "VSB" 0x01 (format version 1), a 12-byte random nonce, the ciphertext and the
// 16-byte GCM tag; the 4-byte header is authenticated.
inline constexpr std::size_t kSealedOverhead = 4 + 12 + 16;

// Seals `data` with the key in `key_folder`, creating the key when there is none.
Result<std::vector<std::uint8_t>> protect_user_data(const std::filesystem::path& key_folder,
                                                    std::span<const std::uint8_t> data);

// Opens what `protect_user_data` sealed with the same key. Data sealed with another key,
// damaged or cut short is an error.
Result<std::vector<std::uint8_t>> unprotect_user_data(const std::filesystem::path& key_folder,
                                                      std::span<const std::uint8_t> sealed);

}  // namespace velmora::platform
