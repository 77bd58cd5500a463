// Whole-file replacement of state files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::platform {

// How the sibling the bytes are written to first begins: the target with its extension
// replaced by "tmp-" and the process id ("agent.json" -> "agent.tmp-4242", "org-session" ->
// "org-session.tmp-4242"); a "-" and 16 random hexadecimal digits follow.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid);

// 16 random hexadecimal digits: the part of a temporary's name nobody else can take.
Result<std::string> random_name_part();

// Writes `bytes` to a new temporary sibling (mode 0600, created exclusively under a random
// name), flushes it to disk, renames it over `target` and flushes the folder. Missing parent
// folders are created. On failure the target keeps its old content and the temporary file is
// removed.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
Status write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace velmora::platform
