// Reads arbitrary text as an ICE candidate; one that reads must print and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/src/ice.hpp"

using namespace velmora::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = IceCandidate::parse(text);
  if (!c) return 0;
  auto again = IceCandidate::parse(c->to_sdp());
  if (!again || again->to_sdp() != c->to_sdp() || again->address != c->address ||
      again->type != c->type || again->priority != c->priority)
    std::abort();
  return 0;
}
