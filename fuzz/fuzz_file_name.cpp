// Reads arbitrary bytes as a proposed file name; the safe name must stay one plain component
// without reserved or control characters, and must not change when made safe again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "host-app/save/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::host::save;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = safe_file_name(text);
  for (const std::string& n : {name, candidate_name(name, 1 + size)}) {
    if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\\"*:<>?|") != n.npos ||
        n.back() == '.' || n.back() == ' ')
      std::abort();
    for (std::size_t i = 0; i < n.size();) {
      velmora::Utf8Scalar s = velmora::decode_utf8(n, i);
      if (velmora::is_control(s.value)) std::abort();
      i += s.size;
    }
  }
  if (safe_file_name(name) != name) std::abort();
  return 0;
}
