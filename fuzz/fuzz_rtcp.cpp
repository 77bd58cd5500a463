// Reads arbitrary bytes as an RTCP compound and as an RTP packet; an RTP packet that reads must
// serialize and read back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"

using namespace velmora::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)is_rtcp(in);
  if (auto info = parse_rtcp(in)) {
    std::size_t sequences = 0;
    for (const auto& n : info->nacks)
      sequences += n.sequences.size();
    if (sequences > 17 * size) std::abort();  // at most 17 per 4-byte FCI
  }
  auto p = RtpPacket::parse(in);
  if (!p) return 0;
  auto again = RtpPacket::parse(p->serialize());
  if (!again || again->sequence != p->sequence || again->ssrc != p->ssrc ||
      again->payload != p->payload || again->timestamp != p->timestamp)
    std::abort();
  return 0;
}
