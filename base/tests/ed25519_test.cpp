#include "base/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032 section 7.1, test 1: the empty message.
const auto kKey = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const auto kSignature = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b");

TEST(Ed25519, VerifiesTheTestVectorAndNothingElse) {
  auto flipped = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes.at(at) ^= 1;
    return bytes;
  };
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> one{0x72};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, message, signature;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"the vector", kKey, empty, kSignature, true},
      {"a flipped bit in the signature", kKey, empty, flipped(kSignature, 0), false},
      {"a flipped bit in the signature's scalar", kKey, empty, flipped(kSignature, 40), false},
      {"a flipped bit in the key", flipped(kKey, 31), empty, kSignature, false},
      {"another message", kKey, one, kSignature, false},
      {"a key of 31 bytes", std::vector(kKey.begin(), kKey.end() - 1), empty, kSignature, false},
      {"a key of 33 bytes",
       [] {
         auto k = kKey;
         k.push_back(0);
         return k;
       }(),
       empty, kSignature, false},
      {"a signature of 63 bytes", kKey, empty,
       std::vector(kSignature.begin(), kSignature.end() - 1), false},
      {"no key", {}, empty, kSignature, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ed25519_verify(c.key, c.message, c.signature), c.valid) << c.name;
}

}  // namespace
}  // namespace velmora
