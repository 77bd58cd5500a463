// The web-page folder as the loopback server serves it: request paths become names below the
// folder, opened through the folder's descriptor without following any link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.hpp"

namespace velmora::api {

// The folder-relative name for a request path (without its query): "/" is "host.html"; the path
// is percent-decoded once. None for an invalid escape, a NUL byte, a "/" or "\" that decoding
// produced, or a "." or ".." segment.
std::optional<std::string> static_name(std::string_view path);

// One path segment percent-decoded, which must then be UTF-8 text; none otherwise.
std::optional<std::string> decode_segment(std::string_view segment);

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view name);

struct StaticFile {
  platform::Fd fd;
  std::uint64_t size = 0;
  std::string_view content_type;
};

// Opens the regular file `name` below `folder` (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); none when
// it is missing, is not a regular file, or a link lies on the way.
std::optional<StaticFile> open_static(const std::filesystem::path& folder, const std::string& name);

}  // namespace velmora::api
