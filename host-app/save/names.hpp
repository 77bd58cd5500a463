// The rules that turn a name proposed by a page into a safe file name, the numbered names tried
// when it is taken, the comparison of folder paths and the save id of a raw write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::host::save {

// Each control character (C0, DEL, C1) and each of '"' '*' ':' '<' '>' '?' '|' becomes '_';
// everything else, bytes that are not UTF-8 included, stays as it is.
std::string sanitize_file_name(std::string_view name);

// The whole rule: the last component after '/' or '\', sanitized, trailing '.' and ' ' and
// leading white space removed, "download" when nothing is left, and a '_' before a device name
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9 as the stem before the first '.', any case).
std::string safe_file_name(std::string_view proposed);

// Candidate `n` of the free-name search: the name itself for 0, else "stem (n).ext" split at
// the last '.' when that is not the first character, or "name (n)".
std::string candidate_name(std::string_view name, std::uint64_t n);

// Whether two folder paths name the same folder when compared component by component, with '/'
// and '\' the same separator and repeated or trailing separators not counting.
bool same_folder(std::string_view a, std::string_view b);

// The save id of a raw write's "x-save-id" header: ASCII digits of an unsigned 64-bit number,
// with one leading '+' allowed and nothing else.
std::optional<std::uint64_t> parse_save_id(std::string_view text);

}  // namespace velmora::host::save
