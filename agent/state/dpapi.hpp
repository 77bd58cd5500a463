// Secret protection for the current user, as the saved company login uses it: sealed bytes, or
// nothing on any failure (the caller words the error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace velmora::state {

// `key_folder` is the configuration folder (the folder of agent.json), which holds the user key.
std::optional<std::vector<std::uint8_t>> dpapi_protect(const std::filesystem::path& key_folder,
                                                       std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> dpapi_unprotect(const std::filesystem::path& key_folder,
                                                         std::span<const std::uint8_t> sealed);

}  // namespace velmora::state
