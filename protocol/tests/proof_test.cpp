#include "protocol/proof.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::protocol {
namespace {

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::uint8_t> sequence(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

TEST(Pbkdf2Sha256, Rfc7914Vectors) {
  // RFC 7914 section 11, first 32 bytes of each 64-byte output.
  const struct {
    std::string_view password, salt;
    std::uint32_t count;
    std::string_view want;
  } cases[] = {
      {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(pbkdf2_sha256(bytes_of(c.password), bytes_of(c.salt), c.count)), c.want)
        << c.password << " " << c.count;
  }
}

TEST(Pbkdf2Sha256, ZeroIterationsCountsAsOne) {
  EXPECT_EQ(pbkdf2_sha256(bytes_of("passwd"), bytes_of("salt"), 0),
            pbkdf2_sha256(bytes_of("passwd"), bytes_of("salt"), 1));
}

TEST(Pbkdf2Sha256, MatchesOpenSslAcrossKeyAndSaltLengths) {
  // Covers empty inputs and secrets around the 64-byte block size, where the key is hashed.
  for (const std::size_t secret_len : {0, 1, 32, 63, 64, 65, 200}) {
    for (const std::size_t salt_len : {0, 16, 55, 56, 64, 100}) {
      for (const std::uint32_t count : {1u, 2u, 3u, 1000u}) {
        const auto secret = sequence(secret_len, 7);
        const auto salt = sequence(salt_len, 100);
        Key want;
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()),
                                    static_cast<int>(secret.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(count),
                                    EVP_sha256(), static_cast<int>(want.size()), want.data()),
                  1);
        EXPECT_EQ(pbkdf2_sha256(secret, salt, count), want)
            << secret_len << " " << salt_len << " " << count;
      }
    }
  }
}

TEST(HmacSha256Key, BlockRules) {
  const auto key64 = sequence(64, 1);
  const HmacKeyBlock block64 = hmac_sha256_key(key64);
  EXPECT_TRUE(std::equal(block64.begin(), block64.end(), key64.begin()));

  const auto key65 = sequence(65, 1);
  HmacKeyBlock want65{};
  SHA256(key65.data(), key65.size(), want65.data());
  EXPECT_EQ(hmac_sha256_key(key65), want65);

  const auto key3 = sequence(3, 9);
  HmacKeyBlock want3{};
  std::copy(key3.begin(), key3.end(), want3.begin());
  EXPECT_EQ(hmac_sha256_key(key3), want3);
  EXPECT_EQ(hmac_sha256_key({}), HmacKeyBlock{});
}

// Values computed once with Python's hashlib and hmac modules:
//   salt = bytes(range(0x10, 0x20)); challenge = bytes((i*7+3) & 0xff for i in range(32))
//   key = hashlib.pbkdf2_hmac('sha256', b"1234567890", salt, 100000, 32)
//   hmac.new(key, challenge + OFFER.encode() + ANSWER.encode(), hashlib.sha256).digest()
//   hashlib.pbkdf2_hmac('sha256', "Velmora비밀9".encode(), salt, 100000, 32)
constexpr std::string_view kOffer =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";
constexpr std::string_view kAnswer =
    "10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:"
    "FE";
constexpr std::string_view kCodeKeyHex =
    "862aef71d3e8407743b0290f48cb85851af76f017baf1755f2249a9612b1e43d";
constexpr std::string_view kProofHex =
    "a8d2f035bcda432e9768651f379892b3bcfecb6e9ae9fac1abe149e982b2c3f8";
constexpr std::string_view kProofBase64 = "qNLwNbzaQy6XaGUfN5iSs7z+y26a6frBq+FJ6YKyw/g=";
constexpr std::string_view kPermanentKeyBase64 = "Bwi0U+I23z9xNiCA9dbI2fQXVmZGVK9s78QsagHu4ZM=";

std::vector<std::uint8_t> test_challenge() {
  std::vector<std::uint8_t> out(32);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

TEST(AuthProof, MatchesIndependentVector) {
  const auto salt = sequence(16, 0x10);
  const Key key = pbkdf2_sha256(bytes_of("1234567890"), salt, kPasswordIterations);
  EXPECT_EQ(to_hex(key), kCodeKeyHex);
  const Digest proof = auth_proof_mac(key, test_challenge(), kOffer, kAnswer);
  EXPECT_EQ(to_hex(proof), kProofHex);
  EXPECT_EQ(base64_encode(proof), kProofBase64);

  const Key permanent = pbkdf2_sha256(bytes_of("Velmora비밀9"), salt, kPasswordIterations);
  EXPECT_EQ(base64_encode(permanent), kPermanentKeyBase64);
}

TEST(AuthProof, ViewerProofIsAcceptedOnlyForItsConnection) {
  // The agent's check: decode the viewer's proof, recompute, compare.
  const Key key = pbkdf2_sha256(bytes_of("1234567890"), sequence(16, 0x10), kPasswordIterations);
  const auto challenge = test_challenge();
  const auto proof = base64_decode(kProofBase64);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(ct_eq(*proof, auth_proof_mac(key, challenge, kOffer, kAnswer)));
  EXPECT_FALSE(ct_eq(*proof, auth_proof_mac(key, challenge, kAnswer, kOffer)));
  const Key other = pbkdf2_sha256(bytes_of("1234567891"), sequence(16, 0x10), kPasswordIterations);
  EXPECT_FALSE(ct_eq(*proof, auth_proof_mac(other, challenge, kOffer, kAnswer)));
}

TEST(AuthProof, IsHmacOverTheConcatenation) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto challenge = sequence(32, 1);
  const std::string message = std::string(challenge.begin(), challenge.end()) + "AA:BBCC:DD";
  Digest want;
  unsigned int len = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), key.size(), bytes_of(message).data(), message.size(),
                 want.data(), &len),
            nullptr);
  EXPECT_EQ(auth_proof_mac(key, challenge, "AA:BB", "CC:DD"), want);
  EXPECT_EQ(auth_proof_mac(key, challenge, "AA:", "BBCC:DD"), want);
  EXPECT_EQ(auth_proof_mac(key, challenge, "AA:BBCC:DD", ""), want);

  Digest empty;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), key.size(), nullptr, 0, empty.data(), &len), nullptr);
  EXPECT_EQ(auth_proof_mac(key, {}, "", ""), empty);
}

TEST(SdpFingerprint, Table) {
  const struct {
    const char* name;
    std::string sdp;
    std::optional<std::string> want;
  } cases[] = {
      {"crlf, lower-case digest",
       "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 "
       "ab:cd:0f:e9\r\na=setup:actpass\r\n",
       "AB:CD:0F:E9"},
      {"indented line", "v=0\n   \ta=fingerprint:sha-256 aa:bb\n", "AA:BB"},
      {"capital F does not qualify", "a=Fingerprint:sha-256 aa:bb\n", std::nullopt},
      {"hash without digest is skipped",
       "a=fingerprint:sha-256\r\na=fingerprint:sha-1   \r\na=fingerprint:sha-256 12:ef\r\n",
       "12:EF"},
      {"no attribute", "v=0\r\ns=-\r\nt=0 0\r\n", std::nullopt},
      {"first complete line wins", "a=fingerprint:sha-256 aa\na=fingerprint:sha-1 bb\n", "AA"},
      {"last line without line feed", "v=0\r\na=fingerprint:sha-256 cc:dd", "CC:DD"},
      {"runs of white space, unicode spaces", "a=fingerprint:\t sha-256 \u00A0 de:ad\u3000extra\n",
       "DE:AD"},
      {"hash name not checked, only ASCII upper-cased", "a=fingerprint:x \xc3\xa9z-1\n",
       "\xc3\xa9Z-1"},
      {"prefix alone", "a=fingerprint:\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sdp_fingerprint(c.sdp), c.want) << c.name;
}

TEST(SdpFingerprintLine, HashNameAsWrittenWithTheDigest) {
  const auto line =
      sdp_fingerprint_line("a=fingerprint:x-unknown ab:cd\r\na=fingerprint:sha-256 01:02\r\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->hash, "x-unknown");
  EXPECT_EQ(line->digest, "AB:CD");
  EXPECT_FALSE(sdp_fingerprint_line("a=fingerprint:sha-256\r\n"));
}

TEST(CtEq, LengthsThenBytes) {
  const auto a32 = sequence(32);
  auto b32 = a32;
  b32.back() ^= 1;
  EXPECT_TRUE(ct_eq(std::span<const std::uint8_t>{}, std::span<const std::uint8_t>{}));
  EXPECT_TRUE(ct_eq("", ""));
  EXPECT_TRUE(ct_eq(a32, sequence(32)));
  EXPECT_FALSE(ct_eq(sequence(31), a32));
  EXPECT_FALSE(ct_eq(a32, b32));
  EXPECT_TRUE(ct_eq("token", "token"));
  EXPECT_FALSE(ct_eq("token", "token2"));
  EXPECT_FALSE(ct_eq("token", "tokeN"));
}

TEST(Base64, EncodesRfc4648Vectors) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.in)), c.out);
    const auto back = base64_decode(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF, 0x00};
  EXPECT_EQ(base64_encode(high), "+/+/AA==");
}

TEST(Base64, RoundTripsEveryLength) {
  for (std::size_t n = 0; n < 70; ++n) {
    const auto data = sequence(n, static_cast<std::uint8_t>(n * 37));
    const std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
  }
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
  const struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"QR==", "non-zero trailing bits in base64 at offset 1"},
      {"Zm9=", "non-zero trailing bits in base64 at offset 2"},
      {"Zg==\n", "invalid base64 length 5"},
      {"Zg=", "invalid base64 length 3"},
      {"Zg", "invalid base64 length 2"},
      {"Zm9vY", "invalid base64 length 5"},
      {"Zm8", "invalid base64 length 3"},
      {"Zm9vYg", "invalid base64 length 6"},
      {"Zg===", "invalid base64 length 5"},
      {"Zg======", "invalid base64 padding at offset 2"},
      {"A===", "invalid base64 padding at offset 1"},
      {"====", "invalid base64 padding at offset 0"},
      {"Zg==Zg==", "invalid base64 padding at offset 2"},
      {"Z=g=", "invalid base64 padding at offset 1"},
      {"Zm 9v", "invalid base64 length 5"},
      {"Zm 9", "invalid base64 byte 0x20 at offset 2"},
      {"Zm9v\r\nYg", "invalid base64 byte 0x0d at offset 4"},
      {"Zm9vYg==\n\n\n\n", "invalid base64 padding at offset 6"},
      {"Zm9v\tYg=", "invalid base64 byte 0x09 at offset 4"},
      {"Zm-v", "invalid base64 byte 0x2d at offset 2"},
      {"Zm_v", "invalid base64 byte 0x5f at offset 2"},
      {"Zm9\xc3", "invalid base64 byte 0xc3 at offset 3"},
      {std::string_view("Zm\0v", 4), "invalid base64 byte 0x00 at offset 2"},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().what(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace velmora::protocol
