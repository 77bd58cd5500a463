/*
 * Checks how an SDP offer is read into its text, parsed description, binding fingerprint and data
 * channel message limit. The cases start from the fake peer's valid offer and change one piece of
 * it, so a differing result comes from that piece; one case passes plain garbage instead. Offers
 * that cannot be used must come back as an error whose text gives the reason.
 */
#include "agent/session/offer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agent/session/testing/fake_peer.hpp"

namespace velmora::session {
namespace {

using testing::fake_offer;
using testing::fake_offer_fingerprint;

// Only the first match is replaced. If `from` is missing, find returns npos and replace throws, so
// a case cannot pass on an unchanged offer.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(Offer, ReadsTheDescriptionTheFirstFingerprintLineAndTheDataChannelLimit) {
  auto offer = parse_offer(fake_offer());
  ASSERT_TRUE(offer) << offer.error().full();
  EXPECT_EQ(offer->text, fake_offer());
  ASSERT_EQ(offer->description.media.size(), 1u);
  EXPECT_EQ(offer->description.media[0].kind, rtc::MediaKind::Application);
  EXPECT_EQ(offer->fingerprint.hash, "sha-256");
  EXPECT_EQ(offer->fingerprint.digest, fake_offer_fingerprint());
  EXPECT_EQ(offer->max_message_size, std::optional<std::size_t>(65536));
}

// The first line as the viewers read it, even where DTLS skips it: a hash it does not know, a
// digest in lower case.
TEST(Offer, TheFirstLineWinsWhateverItsHash) {
  // The new line goes ahead of the original one, which stays as the second fingerprint.
  const auto text =
      replaced(fake_offer(), "a=fingerprint:", "a=fingerprint:x-unknown ab:cd\r\na=fingerprint:");
  auto offer = parse_offer(text);
  ASSERT_TRUE(offer) << offer.error().full();
  EXPECT_EQ(offer->fingerprint.hash, "x-unknown");
  // The digest is brought to upper case, so it compares equal however the offer wrote it.
  EXPECT_EQ(offer->fingerprint.digest, "AB:CD");
  EXPECT_EQ(offer->description.media[0].fingerprints.size(), 2u);
}

TEST(Offer, LimitsOfTheDataChannel) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::size_t> want;
  };
  // A missing attribute means 65536 and a value of 0 means no limit, given as the largest size_t.
  // In the last case the attribute is still in the text, but without an application section there
  // is no limit to report.
  const std::vector<Case> cases = {
      {"none named", replaced(fake_offer(), "a=max-message-size:65536\r\n", ""), 65536},
      {"unlimited", replaced(fake_offer(), "max-message-size:65536", "max-message-size:0"),
       std::numeric_limits<std::size_t>::max()},
      {"no data channel",
       replaced(fake_offer(), "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = parse_offer(c.text);
    ASSERT_TRUE(offer) << offer.error().full();
    EXPECT_EQ(offer->max_message_size, c.want);
  }
}

TEST(Offer, BadOffersAreRefusedWithTheirReason) {
  auto garbage = parse_offer("hello");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().full().starts_with("bad offer: ")) << garbage.error().full();
  // A fingerprint line without a digest binds nothing.
  auto bare = parse_offer(replaced(
      fake_offer(), "a=fingerprint:sha-256 " + fake_offer_fingerprint(), "a=fingerprint:sha-256"));
  ASSERT_FALSE(bare);
  // The hash name alone is not enough: a line without a digest counts as no fingerprint, and the
  // whole offer is refused.
  EXPECT_EQ(bare.error().full(), "offer has no fingerprint");
}

}  // namespace
}  // namespace velmora::session
