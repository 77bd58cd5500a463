// RFC 7983 demultiplexing of the datagrams of one socket by their first byte.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::rtc {

enum class PacketKind : std::uint8_t { Stun, Dtls, TurnChannel, Rtp, Unknown };

// STUN 0..3, DTLS 20..63, TURN ChannelData 64..79, RTP/RTCP 128..191.
PacketKind classify_packet(std::span<const std::uint8_t> datagram) noexcept;

}  // namespace velmora::rtc
