// SRTP/SRTCP protection with libsrtp2 for the two DTLS-SRTP profiles.
//
// One session per DTLS association: the "local" keys protect what we send, the "remote" keys
// unprotect what the peer sends, for any SSRC either way. libsrtp's global init is held by every
// live session through one counted owner.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "rtc/src/dtls.hpp"

struct srtp_ctx_t_;  // libsrtp's session

namespace velmora::rtc {

class SrtpSession {
 public:
  // libsrtp keeps state per SSRC: packets of SSRCs beyond this many are refused before they are
  // unprotected.
  static constexpr std::size_t kMaxInboundSsrcs = 32;

  static Result<std::unique_ptr<SrtpSession>> create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // The same RTP packet may be protected again (a retransmission after NACK).
  Result<std::vector<std::uint8_t>> protect_rtp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>> protect_rtcp(std::span<const std::uint8_t> packet);
  // Authentication and replay failures are errors: the packet is to be dropped.
  Result<std::vector<std::uint8_t>> unprotect_rtp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>> unprotect_rtcp(std::span<const std::uint8_t> packet);

  SrtpProfile profile() const noexcept { return profile_; }

 private:
  Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> packet, bool rtcp);
  SrtpSession() = default;
  struct Library;
  struct Free {
    void operator()(srtp_ctx_t_* session) const noexcept;
  };
  using Session = std::unique_ptr<srtp_ctx_t_, Free>;
  std::shared_ptr<Library> library_;  // outlives the sessions
  Session outbound_;
  Session inbound_;
  std::set<std::uint32_t> inbound_ssrcs_;
  SrtpProfile profile_ = SrtpProfile::AeadAes128Gcm;
};

}  // namespace velmora::rtc
