// UTF-8 text: decoding, validity, character counts, control characters and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// One scalar value decoded from UTF-8: the value and the number of bytes it took. An invalid or
// truncated sequence decodes as U+FFFD taking one byte. `pos` must lie inside the text.
struct Utf8Scalar {
  char32_t value;
  std::size_t size;
};
Utf8Scalar decode_utf8(std::string_view text, std::size_t pos);

// True when every byte belongs to a well-formed sequence.
bool valid_utf8(std::string_view text);

// The number of scalar values; each invalid byte counts as one.
std::size_t char_count(std::string_view text);

// The first `n` characters of the text.
std::string_view first_chars(std::string_view text, std::size_t n);

// The text with every byte that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// A control character: below U+0020, U+007F, or U+0080 to U+009F.
constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Whether the text holds a control character (bytes that are not UTF-8 are none).
bool has_control(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace velmora
