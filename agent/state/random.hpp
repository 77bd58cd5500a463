// The operating system's random generator.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/error.hpp"

namespace velmora::state {

// Fills `out` from getrandom(2).
Status fill_random(std::span<std::uint8_t> out);

}  // namespace velmora::state
