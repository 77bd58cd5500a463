// Connection codes removed from text that leaves the machine.
#pragma once

#include <string>
#include <string_view>

namespace velmora::services {

// Ten digits standing alone, or grouped "ddd ddd dddd", become "[code]".
std::string redact_codes(std::string_view text);

}  // namespace velmora::services
