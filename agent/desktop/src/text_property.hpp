// Conversions of X text properties to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace velmora::desktop::x11 {

// ISO 8859-1 bytes (the STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// COMPOUND_TEXT (ISO 2022 with the X designations and UTF-8 segments) as UTF-8, independent of the
// process locale. Unknown sets and broken sequences become U+FFFD.
std::string compound_text_to_utf8(std::string_view bytes);

// UTF-8 from HTML bytes, which some programs write as UTF-16 with a byte-order mark; other bytes
// are kept as they are.
std::string html_to_utf8(std::string bytes);

}  // namespace velmora::desktop::x11
