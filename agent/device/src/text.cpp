/*
 * Small helpers for Unicode lower-casing, opening a Korean code page converter and reading one
 * line of a file.
 */
#include "agent/device/text.hpp"

#include <unicode/unistr.h>

#include <fstream>

namespace velmora::device {

std::string full_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

Converter open_euc_kr() {
  UErrorCode err = U_ZERO_ERROR;
  Converter conv(ucnv_open("windows-949-2000", &err));
  if (U_FAILURE(err)) return nullptr;
  return conv;
}

// A missing or unreadable file gives an empty string, the same as a blank first line.
std::string first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace velmora::device
