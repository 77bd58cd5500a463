// Small operating-system helpers shared by every library: system errors as values and the
// system's random generator.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/error.hpp"

namespace velmora::platform {

// The text of a system error number ("Permission denied").
Error os_error(int err);

// Fills `out` from the operating system's random generator (getrandom).
Status fill_random(std::span<std::uint8_t> out);

}  // namespace velmora::platform
