// SRTP/SRTCP protection with libsrtp2 for the two DTLS-SRTP profiles.
//
// Interface:
//   SrtpSession::create(SrtpKeys) -> one session for a DTLS association: "local" keys protect
//     what we send, "remote" keys unprotect what the peer sends (any SSRC either way).
//   protect_rtp / protect_rtcp(packet)     -> the protected packet.
//   unprotect_rtp / unprotect_rtcp(packet) -> the plain packet; authentication or replay
//     failures are errors and the packet is to be dropped.
//   The same RTP packet may be protected again (retransmission after NACK).
// libsrtp's global init is held by every live session through one counted owner.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "rtc/dtls.hpp"

namespace velmora::rtc {

class SrtpSession {
 public:
  static Result<std::unique_ptr<SrtpSession>> create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  Result<std::vector<std::uint8_t>> protect_rtp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>> protect_rtcp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>> unprotect_rtp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>> unprotect_rtcp(std::span<const std::uint8_t> packet);

  SrtpProfile profile() const noexcept { return profile_; }

 private:
  SrtpSession() = default;
  struct Library;
  std::shared_ptr<Library> library_;
  void* outbound_ = nullptr;  // srtp_t
  void* inbound_ = nullptr;
  SrtpProfile profile_ = SrtpProfile::AeadAes128Gcm;
};

}  // namespace velmora::rtc
