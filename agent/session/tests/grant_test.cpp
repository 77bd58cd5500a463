// Grant checks with a key and signatures made by OpenSSL.
#include "agent/state/grant.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agent/session/testing/harness.hpp"
#include "protocol/proof.hpp"

namespace velmora::session::testing {
namespace {

using state::ed25519_point_valid;
using state::fingerprint_eq;
using state::verify_grant;

// The clock is an argument of the check, so a fixed time keeps the results independent of the day
// the tests run.
constexpr std::uint64_t kNow = 1800000000;

// Each test gets a fresh key and an empty replay cache. verify() signs whatever text it is given,
// so a refusal through it comes from the content, the clock or the cache; tests of the key or
// signature call verify_grant themselves.
class Grants : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> pub() const { return key_.public_key(); }
  // The defaults make a grant that passes when exp is in range, and each argument spoils or varies
  // one field. The dumped string itself is what gets signed, so its exact bytes matter.
  static std::string grant_text(std::int64_t exp, std::string nonce = "n-1", int v = 1,
                                std::string device = "123456789") {
    return json{{"v", v},   {"user", "kim"}, {"device", device}, {"viewer_fp", "AA:BB"},
                {"iat", 1}, {"exp", exp},    {"nonce", nonce}}
        .dump();
  }
  std::expected<protocol::Grant, std::string> verify(const std::string& text,
                                                     std::uint64_t now = kNow) {
    return verify_grant(pub(), text, key_.sign(text), "123456789", now, cache_);
  }

  agent_testing::SigningKey key_ = agent_testing::SigningKey::make();
  state::GrantReplayCache cache_;
};

// The refusal word, or "" for an accepted grant.
std::string word(const std::expected<protocol::Grant, std::string>& r) {
  return r ? std::string() : r.error();
}

TEST_F(Grants, ExpiryWindowIsOneToOneHundredTwentySeconds) {
  // A signed copy, because exp is signed and the cases lie on both sides of the clock.
  const std::int64_t now = kNow;
  struct Case {
    std::int64_t exp;
    // Null stands for an accepted grant.
    const char* want;
  };
  // exp must be later than the clock, so now itself is refused, while now + 120 is the last value
  // accepted. With the two extremes a plain exp - now could overflow or wrap into the window; they
  // must come out as "expired" too.
  const std::vector<Case> cases = {
      {now, "expired"},
      {now + 1, nullptr},
      {now + 120, nullptr},
      {now + 121, "expired"},
      {std::numeric_limits<std::int64_t>::min(), "expired"},
      {std::numeric_limits<std::int64_t>::max(), "expired"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp);
    // Every case has its own nonce, otherwise the second accepted grant would be refused as
    // "replayed".
    auto r = verify(grant_text(c.exp, "w-" + std::to_string(i++)));
    if (c.want)
      EXPECT_EQ(word(r), c.want);
    else
      EXPECT_TRUE(r) << word(r);
  }
  // An extreme clock does not overflow either.
  auto late = verify(grant_text(now + 60, "w-late"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(word(late), "expired");
}

TEST_F(Grants, ReplayIsRefusedAndTheNonceForgottenAfterExpiry) {
  const auto text = grant_text(kNow + 30);
  auto first = verify(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->user, "kim");
  EXPECT_EQ(word(verify(text)), "replayed");
  // The nonce is still in the cache here, yet the word is "expired": expiry is checked before
  // replay. The refusal does not clear the entry either, as the next line shows.
  EXPECT_EQ(word(verify(text, kNow + 30)), "expired");
  EXPECT_TRUE(cache_.contains("n-1"));
  // Accepting another grant at kNow + 30 is what drops "n-1", whose expiry has then been reached.
  // A nonce can be forgotten from that moment because its grant would be refused as expired
  // anyway.
  EXPECT_TRUE(verify(grant_text(kNow + 60, "n-2"), kNow + 30));
  EXPECT_FALSE(cache_.contains("n-1"));
}

TEST_F(Grants, EachRefusalWordInOrder) {
  const auto good = grant_text(kNow + 30, "r-1");
  auto sig = key_.sign(good);
  // An Ed25519 signature has 64 bytes, which makes 88 base64 characters ending in "==". The check
  // ensures there is padding to strip, since the next case relies on its absence being refused.
  ASSERT_EQ(sig.back(), '=');
  std::string unpadded = sig;
  while (!unpadded.empty() && unpadded.back() == '=')
    unpadded.pop_back();
  EXPECT_EQ(word(verify_grant(pub(), good, unpadded, "123456789", kNow, cache_)), "bad_signature");
  EXPECT_EQ(word(verify_grant(pub(), good, "not base64!", "123456789", kNow, cache_)),
            "bad_signature");
  // The same record with other white space is not what was signed.
  std::string spaced = good;
  // The space goes in after the opening brace: the JSON means the same, but the signature covers
  // bytes, not meaning.
  spaced.insert(1, " ");
  EXPECT_EQ(word(verify_grant(pub(), spaced, sig, "123456789", kNow, cache_)), "bad_signature");
  // From here on the signatures are good, so the refusals come from the version, the shape of the
  // JSON and the device.
  EXPECT_EQ(word(verify(grant_text(kNow + 30, "r-2", 2))), "bad_grant");
  EXPECT_EQ(word(verify("[1,2]")), "bad_grant");
  EXPECT_EQ(word(verify(grant_text(kNow + 30, "r-3", 1, "987654321"))), "wrong_device");
  // No refused grant has left its nonce behind, so a refusal does not use a nonce up.
  EXPECT_TRUE(cache_.empty());
}

// A key is the y coordinate in little-endian order, with the sign of x in the top bit of the last
// byte. The field prime p is 2^255 - 19, so p + 1 starts with 0xee and ends with 0x7f.
TEST_F(Grants, KeysOffTheCurveOrNotCanonicalAreBadKeys) {
  EXPECT_TRUE(ed25519_point_valid(pub()));
  std::array<std::uint8_t, 32> y2{2};  // y = 2 is not on the curve
  std::array<std::uint8_t, 32> p1{};   // y = p + 1, the non-canonical encoding of y = 1
  p1.fill(0xff);
  p1[0] = 0xee;
  p1[31] = 0x7f;
  std::array<std::uint8_t, 32> one{1};  // y = 1 is the neutral point: valid
  // At y = 1, x is 0 and has no negative, so the set sign bit makes this a second spelling of the
  // neutral point.
  std::array<std::uint8_t, 32> neg_zero{1};
  neg_zero[31] = 0x80;  // x = 0 with the sign bit set
  EXPECT_FALSE(ed25519_point_valid(y2));
  EXPECT_FALSE(ed25519_point_valid(p1));
  EXPECT_TRUE(ed25519_point_valid(one));
  EXPECT_FALSE(ed25519_point_valid(neg_zero));
  const auto text = grant_text(kNow + 30, "k-1");
  // The signature "x" is no signature at all, yet the word is "bad_key": the key is judged first.
  for (const auto& bad : {y2, p1, neg_zero})
    EXPECT_EQ(word(verify_grant(bad, text, "x", "123456789", kNow, cache_)), "bad_key");
}

TEST(Fingerprints, CompareWithAsciiCaseFoldedOnly) {
  EXPECT_TRUE(fingerprint_eq("AB:CD", "ab:cd"));
  // Nothing is trimmed, so a trailing space makes the two differ.
  EXPECT_FALSE(fingerprint_eq("AB:CD", "AB:CD "));
  // The last bytes, 0x84 and 0xa4, differ only by 0x20, just as ASCII letter cases do; folding
  // applied to every byte would wrongly match them.
  EXPECT_FALSE(fingerprint_eq("\xc3\x84", "\xc3\xa4"));  // Ä and ä
}

}  // namespace
}  // namespace velmora::session::testing
