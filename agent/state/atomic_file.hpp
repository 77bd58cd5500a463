// State files are replaced whole through the platform's atomic write.
#pragma once

#include "platform/atomic_file.hpp"

namespace velmora::state {

using platform::atomic_temp_path;
using platform::write_file_atomic;

}  // namespace velmora::state
