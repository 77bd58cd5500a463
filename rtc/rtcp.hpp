// RTCP (RFC 3550, RFC 4585, RFC 5104): what a sending-only peer reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmora::rtc {

// A 64-bit NTP timestamp from wall-clock time; middle_32() is the form of LSR/DLSR.
struct NtpTime {
  std::uint64_t value = 0;  // seconds since 1900 in the high 32 bits, fraction in the low

  static NtpTime from(std::chrono::system_clock::time_point t);
  std::uint32_t middle_32() const noexcept { return static_cast<std::uint32_t>(value >> 16); }
};

struct ReportBlock {
  std::uint32_t reporter_ssrc = 0;
  std::uint32_t ssrc = 0;          // the stream the block is about
  std::uint8_t fraction_lost = 0;  // of 256
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;  // in timestamp units
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
};

struct Nack {
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> sequences;
};

struct KeyframeRequest {
  std::uint32_t media_ssrc = 0;
  bool fir = false;  // FIR rather than PLI
};

struct RtcpInfo {
  std::vector<ReportBlock> reports;
  std::vector<Nack> nacks;
  std::vector<KeyframeRequest> keyframe_requests;
};

// Receiver report blocks (from SR and RR), generic NACKs and key-frame requests (PLI, FIR) of a
// compound packet; other packet types (SDES, BYE, transport-cc, REMB, XR, ...) are skipped. A
// malformed compound packet is an error and yields nothing.
Result<RtcpInfo> parse_rtcp(std::span<const std::uint8_t> compound);

struct SenderInfo {
  std::uint32_t ssrc = 0;
  NtpTime ntp;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
};

// A compound SR + SDES CNAME packet.
std::vector<std::uint8_t> build_sender_report(const SenderInfo& info, std::string_view cname);

// Whether a datagram of the RTP/RTCP range is RTCP (RFC 5761: packet types 192..223).
bool is_rtcp(std::span<const std::uint8_t> packet) noexcept;

}  // namespace velmora::rtc
