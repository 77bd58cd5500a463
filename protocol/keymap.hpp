// Browser key names (KeyboardEvent.code) to keyboard scan codes of set 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::protocol {

// A set-1 scan code; `extended` stands for the E0 prefix.
struct ScanCode {
  std::uint16_t code;
  bool extended;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

struct KeyMapping {
  std::string_view name;
  ScanCode scan;
};

// The whole map, 103 entries.
std::span<const KeyMapping> key_map();

// The scan code for an exact, case-sensitive key name, or nothing.
std::optional<ScanCode> dom_code_to_scancode(std::string_view name);

}  // namespace velmora::protocol
