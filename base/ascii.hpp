// ASCII text helpers for protocol words, header values and configuration lines.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Only A-Z change.
std::string ascii_lower(std::string_view text);
// Without leading and trailing spaces, tabs, CR, LF, VT and FF.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace velmora
