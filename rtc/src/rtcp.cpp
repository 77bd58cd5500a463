/*
 * Turns received RTCP bytes into reports, NACKs and key frame requests, and builds the sender
 * report that goes the other way. Parsing walks a compound packet one sub-packet at a time: it
 * settles the length and padding first, then reads the body by type, and passes over types it does
 * not use. The first malformed sub-packet fails the whole call, so a caller gets everything or an
 * error. The functions keep no state between calls.
 */
#include "rtc/rtcp.hpp"

#include "rtc/src/bytes.hpp"

namespace velmora::rtc {
namespace {

// Reads 24 bytes from `p` without checking them; parse_rtcp has already made sure that all the
// blocks fit.
ReportBlock report_block(std::uint32_t reporter, const std::uint8_t* p) {
  ReportBlock b;
  b.reporter_ssrc = reporter;
  b.ssrc = be32(p);
  b.fraction_lost = p[4];
  std::uint32_t lost = std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
  // Copies bit 23 into the upper byte. Bytes ff ff fe give 0x00fffffe, then 0xfffffffe, which is
  // -2; duplicates can make the loss count negative.
  if (lost & 0x800000) lost |= 0xff000000;  // 24-bit signed
  b.cumulative_lost = static_cast<std::int32_t>(lost);
  b.highest_sequence = be32(p + 8);
  b.jitter = be32(p + 12);
  b.last_sr = be32(p + 16);
  b.delay_since_last_sr = be32(p + 20);
  return b;
}

}  // namespace

// Seconds since 1900 go in the upper 32 bits and the fraction of a second in the lower 32. 1.5 s
// after the Unix epoch gives 2208988801 above and 0x80000000 below. Times before 1970 are clamped
// to 1970.
NtpTime NtpTime::from(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  constexpr std::uint64_t kEpochOffset = 2208988800ull;  // 1900 to 1970
  auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  if (since < 0) since = 0;
  std::uint64_t secs = static_cast<std::uint64_t>(since) / 1'000'000'000ull;
  std::uint64_t nanos = static_cast<std::uint64_t>(since) % 1'000'000'000ull;
  // `nanos` is below 2^30, so the shift by 32 still fits in 64 bits.
  std::uint64_t frac = (nanos << 32) / 1'000'000'000ull;
  return NtpTime{((secs + kEpochOffset) << 32) | frac};
}

// Tells RTCP from RTP on a shared transport by the second byte. An RTP packet with the marker set
// and payload type 72 also has 200 there, so payload types 64 to 95 must not be used for RTP.
bool is_rtcp(std::span<const std::uint8_t> packet) noexcept {
  return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

Result<RtcpInfo> parse_rtcp(std::span<const std::uint8_t> data) {
  RtcpInfo info;
  if (data.size() < 4) return fail("RTCP packet of {} bytes is too short", data.size());
  std::size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 4) return fail("truncated RTCP header at byte {}", off);
    const std::uint8_t* h = data.data() + off;
    if ((h[0] >> 6) != 2) return fail("RTCP version {} at byte {}", h[0] >> 6, off);
    // The length field counts 32-bit words less one: 6 means 28 bytes. The result is at least 4,
    // so the loop always moves forward.
    std::size_t len = (std::size_t(be16(h + 2)) + 1) * 4;
    if (len > data.size() - off) return fail("RTCP packet at byte {} runs past the end", off);
    std::size_t body = len;
    // The last byte counts the padding, itself included, and may not reach into the 4-byte header.
    // With `len` 32 and `pad` 4 the body is 28, while `off` still advances by 32.
    if (h[0] & 0x20) {  // padding
      std::uint8_t pad = h[len - 1];
      if (pad == 0 || pad > len - 4) return fail("bad RTCP padding at byte {}", off);
      body -= pad;
    }
    // These five bits are a block count in types 200 and 201, but a message format in 205 and 206.
    std::uint8_t count = h[0] & 0x1f;
    std::uint8_t type = h[1];
    auto need = [&](std::size_t n) -> Status {
      if (body < n) return fail("RTCP packet type {} at byte {} is too short", type, off);
      return {};
    };
    switch (type) {
      case 200:    // SR
      case 201: {  // RR
        // A sender report has 20 bytes of sender information before its blocks, which are skipped
        // here. With two blocks it needs 28 + 48 = 76 bytes.
        std::size_t head = type == 200 ? 28 : 8;
        if (auto st = need(head + std::size_t(count) * 24); !st) return std::unexpected(st.error());
        std::uint32_t reporter = be32(h + 4);
        for (std::size_t i = 0; i < count; ++i)
          info.reports.push_back(report_block(reporter, h + head + i * 24));
        break;
      }
      case 205: {  // transport-layer feedback
        if (auto st = need(12); !st) return std::unexpected(st.error());
        if (count == 1) {  // generic NACK
          Nack n;
          n.media_ssrc = be32(h + 8);
          // Each entry names one lost packet and a bit mask for the 16 after it. `pid` 100 with
          // `blp` 0x0005 gives 100, 101 and 103; the cast wraps 65535 + 1 to 0.
          for (std::size_t p = 12; p + 4 <= body; p += 4) {
            std::uint16_t pid = be16(h + p);
            std::uint16_t blp = be16(h + p + 2);
            n.sequences.push_back(pid);
            for (int b = 0; b < 16; ++b)
              if (blp & (1u << b)) n.sequences.push_back(static_cast<std::uint16_t>(pid + b + 1));
          }
          info.nacks.push_back(std::move(n));
        }
        break;
      }
      case 206: {  // payload-specific feedback
        if (auto st = need(12); !st) return std::unexpected(st.error());
        if (count == 1) {  // PLI
          info.keyframe_requests.push_back({be32(h + 8), false});
        } else if (count == 4) {  // FIR: entries of SSRC and sequence number
          // The targets of a FIR are in its entries, so the media SSRC of the header is not read.
          for (std::size_t p = 12; p + 8 <= body; p += 8)
            info.keyframe_requests.push_back({be32(h + p), true});
        }
        break;
      }
      default:
        break;
    }
    off += len;
  }
  return info;
}

std::vector<std::uint8_t> build_sender_report(const SenderInfo& s, std::string_view cname) {
  std::vector<std::uint8_t> v;
  v.push_back(0x80);  // V=2, no report blocks
  v.push_back(200);
  put16(v, 6);
  put32(v, s.ssrc);
  put32(v, static_cast<std::uint32_t>(s.ntp.value >> 32));
  put32(v, static_cast<std::uint32_t>(s.ntp.value));
  put32(v, s.rtp_timestamp);
  put32(v, s.packet_count);
  put32(v, s.octet_count);
  // SDES with one chunk: SSRC, CNAME item, end, padded to 32 bits.
  std::size_t name_len = std::min<std::size_t>(cname.size(), 255);
  // A name of 6 bytes needs 4 + 2 + 6 + 1 = 13 bytes, rounded up to 16. The name was cut to 255
  // because its length has to fit one byte.
  std::size_t chunk = 4 + 2 + name_len + 1;
  chunk = (chunk + 3) / 4 * 4;
  v.push_back(0x81);
  v.push_back(202);
  // The header word and the "less one" of the length field cancel out, which leaves just the words
  // of the chunk.
  put16(v, static_cast<std::uint16_t>(chunk / 4));
  std::size_t start = v.size();
  put32(v, s.ssrc);
  v.push_back(1);
  v.push_back(static_cast<std::uint8_t>(name_len));
  v.insert(v.end(), cname.begin(), cname.begin() + static_cast<long>(name_len));
  // Writes at least one zero, since `chunk` includes the end marker.
  while (v.size() - start < chunk)
    v.push_back(0);
  return v;
}

}  // namespace velmora::rtc
