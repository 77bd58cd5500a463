// Text helpers of the device services: Unicode lower-casing, the WHATWG EUC-KR converter and the
// first line of a small file (kernel attributes).
#pragma once

#include <unicode/ucnv.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::device {

// Unicode full lower-casing (ICU), for comparisons without letter case.
std::string full_lower(std::string_view s);

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// A fresh WHATWG EUC-KR converter (ICU's "windows-949-2000"; its "EUC-KR" lacks characters such
// as 똠), or null when ICU cannot open it.
Converter open_euc_kr();

// The file's first line without its line feed; empty when it cannot be read.
std::string first_line(const std::filesystem::path& p);

}  // namespace velmora::device
