// H.264 RTP payloading (RFC 6184, packetization mode 1) and the RTP packetizer of a track.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtc/rtp.hpp"

namespace velmora::rtc {

// The RTP payloads of one access unit: NAL units split at Annex B start codes; access unit
// delimiters and filler dropped; SPS and PPS held back and sent together as one STAP-A before the
// next NAL unit; NAL units that fit sent whole, larger ones as FU-A fragments. No payload exceeds
// `max_payload`.
std::vector<std::vector<std::uint8_t>> h264_payloads(std::span<const std::uint8_t> annexb,
                                                     std::size_t max_payload);

class RtpPacketizer {
 public:
  RtpPacketizer(std::size_t mtu, std::uint8_t payload_type, std::uint32_t ssrc,
                std::uint16_t first_sequence, std::uint32_t clock_rate,
                std::uint32_t first_timestamp = 0);

  // The frame's packets (each at most `mtu` bytes whole): consecutive sequence numbers wrapping
  // at 16 bits, the marker on the last, all with the current timestamp, which then advances by
  // `samples`.
  std::vector<RtpPacket> packetize(std::span<const std::uint8_t> frame, std::uint32_t samples);

  std::uint16_t next_sequence() const noexcept { return sequence_; }
  std::uint32_t clock_rate() const noexcept { return clock_rate_; }

 private:
  std::size_t mtu_;
  std::uint8_t payload_type_;
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::uint32_t clock_rate_;
  std::uint32_t timestamp_;
};

}  // namespace velmora::rtc
