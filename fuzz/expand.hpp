// Placeholders in fuzz inputs: "@X" stands for a value the input cannot know (an address, a
// token, a proof), so that mutations keep reaching the code behind the check that needs it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::fuzzing {

// `in` with each "@X" whose letter X is named in `values` replaced by its value.
inline std::string expand(std::string_view in,
                          std::initializer_list<std::pair<char, std::string_view>> values) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    bool replaced = false;
    if (in[i] == '@' && i + 1 < in.size()) {
      for (const auto& [letter, value] : values) {
        if (in[i + 1] != letter) continue;
        out += value;
        ++i;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += in[i];
  }
  return out;
}

}  // namespace velmora::fuzzing
