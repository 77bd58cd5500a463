/*
 * Turns one encoded Annex B frame into RTP packets. The stream is split at its start codes, and
 * each unit becomes a payload of its own, a run of fragments or, for parameter sets, part of one
 * aggregate; packetize then wraps the payloads in headers. Payload building keeps no state between
 * calls, while the packetizer carries its sequence number and timestamp from frame to frame, so
 * frames must be passed in sending order.
 */
#include "rtc/h264.hpp"

namespace velmora::rtc {
namespace {

constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalAud = 9;
constexpr std::uint8_t kNalFiller = 12;
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t i = 0, n = s.size();
  // Returns the length of the start code at p, or 0. In 00 00 00 01 the four-byte form matches at
  // the first zero, so that zero does not end up at the tail of the previous unit.
  auto start_code_at = [&](std::size_t p) -> std::size_t {
    if (p + 3 <= n && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1) return 3;
    if (p + 4 <= n && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 0 && s[p + 3] == 1) return 4;
    return 0;
  };
  // Data before the first start code is taken as one NAL unit (a stream without start codes).
  std::size_t begin = 0;
  bool found = false;
  while (i < n) {
    std::size_t sc = start_code_at(i);
    if (sc == 0) {
      ++i;
      continue;
    }
    if (found || i > 0) {
      std::size_t end = i;
      if (end > begin) out.push_back(s.subspan(begin, end - begin));
    }
    found = true;
    i += sc;
    begin = i;
  }
  if (begin < n) out.push_back(s.subspan(begin));
  return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> h264_payloads(std::span<const std::uint8_t> annexb,
                                                     std::size_t max_payload) {
  std::vector<std::vector<std::uint8_t>> out;
  // A fragment needs two header bytes and at least one byte of data. With a limit of 2 the chunk
  // below would be 0 and the loop would not end.
  if (max_payload < 3) return out;
  auto emit = [&](std::span<const std::uint8_t> nal) {
    if (nal.size() <= max_payload) {
      out.emplace_back(nal.begin(), nal.end());
      return;
    }
    // FU-A: indicator with the unit's F and NRI bits, header with start/end bits and type.
    std::uint8_t type = nal[0] & 0x1f;
    std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | kFuA);
    // The unit's own header byte is not sent, since the receiver rebuilds it from the indicator
    // and the type. For 0x65 the indicator is 0x7C, and the fragment headers are 0x85 first, 0x05
    // in the middle and 0x45 last.
    std::span<const std::uint8_t> rest = nal.subspan(1);
    std::size_t chunk = max_payload - 2;
    bool first = true;
    while (!rest.empty()) {
      std::size_t take = std::min(chunk, rest.size());
      // Only units above max_payload get here, so there are at least two fragments and no header
      // has both the start and end bits. With a limit of 1188, a 3000-byte unit leaves 2999 bytes,
      // sent as 1186, 1186 and 627.
      bool last = take == rest.size();
      std::vector<std::uint8_t> fu;
      fu.reserve(take + 2);
      fu.push_back(indicator);
      fu.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
      fu.insert(fu.end(), rest.begin(), rest.begin() + static_cast<long>(take));
      out.push_back(std::move(fu));
      rest = rest.subspan(take);
      first = false;
    }
  };
  std::vector<std::uint8_t> sps, pps;
  auto emit_parameter_sets = [&] {
    // The 5 is one aggregate header byte plus a two-byte length for each unit: an SPS of 20 bytes
    // and a PPS of 4 make a payload of 29. If one is absent or the sum is too large, they go out
    // separately.
    if (!sps.empty() && !pps.empty() && sps.size() + pps.size() + 5 <= max_payload) {
      std::vector<std::uint8_t> stap;
      std::uint8_t nri = static_cast<std::uint8_t>(std::max(sps[0] & 0x60, pps[0] & 0x60));
      stap.push_back(static_cast<std::uint8_t>(nri | kStapA));
      for (const auto* unit : {&sps, &pps}) {
        stap.push_back(static_cast<std::uint8_t>(unit->size() >> 8));
        stap.push_back(static_cast<std::uint8_t>(unit->size()));
        stap.insert(stap.end(), unit->begin(), unit->end());
      }
      out.push_back(std::move(stap));
    } else {
      if (!sps.empty()) emit(sps);
      if (!pps.empty()) emit(pps);
    }
    sps.clear();
    pps.clear();
  };
  for (auto nal : split_annexb(annexb)) {
    if (nal.empty()) continue;
    std::uint8_t type = nal[0] & 0x1f;
    if (type == kNalAud || type == kNalFiller) continue;
    if (type == kNalSps) {
      sps.assign(nal.begin(), nal.end());
      continue;
    }
    if (type == kNalPps) {
      pps.assign(nal.begin(), nal.end());
      continue;
    }
    // Held parameter sets must leave before the unit that follows them, as a decoder needs them
    // first.
    emit_parameter_sets();
    emit(nal);
  }
  // A stream that ends in parameter sets still has them pending here.
  emit_parameter_sets();
  return out;
}

RtpPacketizer::RtpPacketizer(std::size_t mtu, std::uint8_t payload_type, std::uint32_t ssrc,
                             std::uint16_t first_sequence, std::uint32_t clock_rate,
                             std::uint32_t first_timestamp)
    : mtu_(mtu),
      payload_type_(payload_type),
      ssrc_(ssrc),
      sequence_(first_sequence),
      clock_rate_(clock_rate),
      timestamp_(first_timestamp) {}

std::vector<RtpPacket> RtpPacketizer::packetize(std::span<const std::uint8_t> frame,
                                                std::uint32_t samples) {
  std::vector<RtpPacket> packets;
  // 12 bytes is the fixed RTP header, which leaves mtu_ - 12 for each payload.
  if (mtu_ <= 12) return packets;
  auto payloads = h264_payloads(frame, mtu_ - 12);
  packets.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    RtpPacket p;
    p.payload_type = payload_type_;
    p.ssrc = ssrc_;
    p.sequence = sequence_++;
    p.timestamp = timestamp_;
    // The marker tells the receiver that the frame is complete, so it goes on the last packet
    // only; all packets of the frame share one timestamp.
    p.marker = i + 1 == payloads.size();
    p.payload = std::move(payloads[i]);
    packets.push_back(std::move(p));
  }
  timestamp_ += samples;
  return packets;
}

}  // namespace velmora::rtc
