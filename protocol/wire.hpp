// Constants peers read: what the agent calls itself and its protocol on the wire.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::protocol {

// The version of the "control" channel's messages, sent in the agent's hello.
inline constexpr std::uint32_t kControlVersion = 1;
// The platform word viewers and the host pages read: the hello's and the status's "platform".
inline constexpr std::string_view kPlatform = "windows";
// The operating system reported with logs, crash reports and at start.
inline constexpr std::string_view kOsName = "linux";

}  // namespace velmora::protocol
