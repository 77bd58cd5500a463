#include "agent/video/rtp.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velmora::video {
namespace {

template <class T>
T os_random() {
  T value{};
  auto* p = reinterpret_cast<std::uint8_t*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

CodecParams h264_codec_params() {
  return {"video/H264",
          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          {},
          90000,
          0,
          102};
}

CodecParams opus_codec_params() {
  return {"audio/opus", "minptime=10;useinbandfec=1", {}, 48000, 2, 111};
}

std::uint32_t rtp_timestamp(std::chrono::steady_clock::duration elapsed, std::uint32_t offset) {
  if (elapsed < elapsed.zero()) elapsed = elapsed.zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const double ticks =
      (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 90000.0;
  std::uint64_t wide = 0;
  if (!(ticks > 0))
    wide = 0;
  else if (ticks >= 18446744073709551616.0)
    wide = std::numeric_limits<std::uint64_t>::max();
  else
    wide = static_cast<std::uint64_t>(ticks);
  return static_cast<std::uint32_t>(wide) + offset;
}

Result<VideoPacketizer> VideoPacketizer::create(std::uint32_t ssrc, const CodecParams& codec) {
  if (!iequals(codec.mime_type, "video/H264"))
    return fail(fmt::format("h264 payloader: no payloader for {}", codec.mime_type));
  rtc::RtpPacketizer packetizer(kVideoMtu, 0, ssrc, os_random<std::uint16_t>(), codec.clock_rate);
  return VideoPacketizer(std::move(packetizer), os_random<std::uint32_t>());
}

Result<std::vector<rtc::RtpPacket>> VideoPacketizer::packetize(
    std::span<const std::uint8_t> payload, std::chrono::steady_clock::time_point at) {
  if (!first_frame_at_) first_frame_at_ = at;
  const std::uint32_t ts = rtp_timestamp(at - *first_frame_at_, offset_);
  std::vector<rtc::RtpPacket> packets = packetizer_.packetize(payload, 0);
  if (packets.empty() && !payload.empty()) return fail("packetize: no NAL units in the picture");
  for (auto& p : packets)
    p.timestamp = ts;
  return packets;
}

}  // namespace velmora::video
