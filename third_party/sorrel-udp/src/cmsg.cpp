// Control messages for sendmsg.
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstring>

#include "third_party/sorrel-udp/udp.hpp"

namespace velmora::sorrel {
namespace {

// Appends control messages back to back in a borrowed buffer, which must be aligned for cmsghdr
// and outlive the encoder.
class Encoder {
 public:
  explicit Encoder(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  Status push(int level, int type, const void* data, std::size_t size) {
    // CMSG_SPACE counts the padding after the data, CMSG_LEN does not. On 64-bit Linux an int
    // takes 24 bytes of space with a length of 20; advancing by the space keeps the next header
    // aligned.
    std::size_t space = CMSG_SPACE(size);
    if (used_ + space > buffer_.size())
      return fail("control message buffer too small. Required: {}, Available: {}", space,
                  buffer_.size() - used_);
    auto* header = reinterpret_cast<cmsghdr*>(buffer_.data() + used_);
    std::memset(header, 0, space);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), data, size);
    used_ += space;
    return {};
  }
  std::size_t used() const { return used_; }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

Result<std::size_t> encode_control(const UdpState& state, const OutgoingDatagram& d,
                                   std::span<std::uint8_t, control_buffer_size> buffer) {
  // The buffer is handed to the kernel as cmsghdr storage.
  if (reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(cmsghdr) != 0)
    return fail("control buffer is not aligned");
  Encoder enc(buffer);
  if (d.source) {
    if (d.source->v6) {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, d.source->bytes.data(), 16);
      if (auto s = enc.push(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info); !s)
        return std::unexpected(s.error());
    } else {
      in_pktinfo info{};
      // When sending, ipi_spec_dst is the source address. The interface index stays 0, which
      // leaves the choice of interface to routing.
      std::memcpy(&info.ipi_spec_dst, d.source->bytes.data(), 4);
      if (auto s = enc.push(IPPROTO_IP, IP_PKTINFO, &info, sizeof info); !s)
        return std::unexpected(s.error());
    }
  }
  int ecn = d.ecn ? static_cast<int>(*d.ecn) : 0;
  const IpAddress& dst = d.destination.ip;
  // An IPv4-mapped destination travels as IPv4 even from an IPv6 socket, so it needs IP_TOS and
  // the IPv4 flag.
  bool dst_v4 = !dst.v6 || dst.is_v4_mapped();
  if (dst_v4 && state.ecn_v4) {
    if (auto s = enc.push(IPPROTO_IP, IP_TOS, &ecn, sizeof ecn); !s)
      return std::unexpected(s.error());
  } else if (!dst_v4 && state.ecn_v6) {
    if (auto s = enc.push(IPPROTO_IPV6, IPV6_TCLASS, &ecn, sizeof ecn); !s)
      return std::unexpected(s.error());
  }
  // Contents that fit one segment need no splitting. With 3000 bytes and a segment size of 1200
  // the kernel sends 1200, 1200 and 600.
  if (d.segment_size && *d.segment_size < d.contents.size()) {
    std::uint16_t size = static_cast<std::uint16_t>(*d.segment_size);
    if (auto s = enc.push(IPPROTO_UDP, UDP_SEGMENT, &size, sizeof size); !s)
      return std::unexpected(s.error());
  }
  // Zero when nothing was pushed; send_udp() then passes no control data.
  return enc.used();
}

}  // namespace velmora::sorrel
