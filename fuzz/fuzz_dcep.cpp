// Reads arbitrary bytes as a DATA_CHANNEL_OPEN; one that reads must encode and read back the
// same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/src/datachannel_host.hpp"

using namespace velmora::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto open = DcepOpen::parse(std::span(data, size));
  if (!open) return 0;
  auto again = DcepOpen::parse(open->encode());
  if (!again || again->label != open->label || again->protocol != open->protocol ||
      again->reliability.policy != open->reliability.policy ||
      again->reliability.unordered != open->reliability.unordered)
    std::abort();
  return 0;
}
