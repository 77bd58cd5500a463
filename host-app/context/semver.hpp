// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::host {

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated identifiers without the "-"; empty when none
  std::string build;  // without the "+"; empty when none

  // Precedence: numbers, then pre-release (none ranks above any), then build metadata
  // (none ranks below any), identifiers compared numerically or by ASCII order.
  std::strong_ordering operator<=>(const Semver& o) const;
  bool operator==(const Semver& o) const { return (*this <=> o) == 0; }
  std::string text() const;
};

// The version of a text in strict semantic-version form; none otherwise.
std::optional<Semver> parse_semver(std::string_view text);

}  // namespace velmora::host
