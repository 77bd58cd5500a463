/*
 * Turns SDP text into an Offer holding the text, its parsed form, the fingerprint and any message
 * size limit.
 */
#include "agent/session/offer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace velmora::session {

Result<Offer> parse_offer(std::string text) {
  auto description = rtc::parse_sdp(text);
  if (!description) return fail("bad offer: {}", description.error());
  auto fingerprint = protocol::sdp_fingerprint_line(text);
  if (!fingerprint) return fail("offer has no fingerprint");
  std::optional<std::size_t> max;
  // Capped so that a large value cannot wrap where size_t is narrower; no limit leaves max empty.
  if (auto m = rtc::data_channel_max_message_size(*description))
    max = static_cast<std::size_t>(
        std::min<std::uint64_t>(*m, std::numeric_limits<std::size_t>::max()));
  return Offer{std::move(text), std::move(*description), std::move(*fingerprint), max};
}

}  // namespace velmora::session
