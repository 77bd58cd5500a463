/*
 * Sorts a datagram by the value of its first byte alone; empty input and values between the
 * ranges, such as 4, give Unknown.
 */
#include "rtc/src/demux.hpp"

namespace velmora::rtc {

PacketKind classify_packet(std::span<const std::uint8_t> d) noexcept {
  if (d.empty()) return PacketKind::Unknown;
  std::uint8_t b = d[0];
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 64 && b <= 79) return PacketKind::TurnChannel;
  if (b >= 128 && b <= 191) return PacketKind::Rtp;
  return PacketKind::Unknown;
}

}  // namespace velmora::rtc
