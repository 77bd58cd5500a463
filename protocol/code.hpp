// Connection codes: ten ASCII digits, shown as "123 456 7890".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::protocol {

// Groups a ten-byte text as 3, 3 and 4 bytes separated by spaces; any other text, and a ten-byte
// text whose cuts would fall inside a UTF-8 character, is returned as it is.
std::string format_code(std::string_view code);

// Drops every space, hyphen and no-break space; gives the ten digits that remain, or nothing.
std::optional<std::string> parse_code(std::string_view text);

}  // namespace velmora::protocol
