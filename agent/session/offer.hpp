// The viewer's offer, read once when it arrives: the description the peer connection answers,
// the fingerprint line grants and password proofs are bound to, and its data channel's limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "protocol/proof.hpp"
#include "rtc/sdp.hpp"

namespace velmora::session {

struct Offer {
  std::string text;  // as the viewer sent it
  rtc::SessionDescription description;
  // The first complete "a=fingerprint:" line, read by the viewers' rule, which is not DTLS's:
  // whether it names the certificate DTLS verified is checked after the handshake.
  protocol::SdpFingerprint fingerprint;
  // The data channel's a=max-message-size; none without a data channel.
  std::optional<std::size_t> max_message_size;
};

// Fails with "bad offer: ..." for a description that does not parse and "offer has no
// fingerprint" for one without a complete fingerprint line.
Result<Offer> parse_offer(std::string text);

}  // namespace velmora::session
