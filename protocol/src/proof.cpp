#include "protocol/proof.hpp"

// The SHA-256 block function of the low-level interface lets one HMAC iteration cost exactly two
// compressions on pre-keyed states; it is deprecated in OpenSSL 3 but still provided.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <initializer_list>

#include "base/utf8.hpp"
#include "protocol/text.hpp"

namespace velmora::protocol {
namespace {

constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The SHA-256 states after the inner and the outer pad of one HMAC key.
struct PadStates {
  SHA256_CTX inner;
  SHA256_CTX outer;

  explicit PadStates(std::span<const std::uint8_t> key) {
    HmacKeyBlock block = hmac_sha256_key(key);
    std::uint8_t pad[64];
    for (std::size_t i = 0; i < 64; ++i)
      pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, sizeof pad);
    for (std::size_t i = 0; i < 64; ++i)
      pad[i] = block[i] ^ 0x5C;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, sizeof pad);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(block.data(), block.size());
  }
  ~PadStates() { OPENSSL_cleanse(this, sizeof *this); }
  PadStates(const PadStates&) = delete;
  PadStates& operator=(const PadStates&) = delete;

  // HMAC over the concatenation of the parts.
  Digest mac(std::initializer_list<std::span<const std::uint8_t>> parts) const {
    SHA256_CTX ctx = inner;
    for (const auto part : parts)
      SHA256_Update(&ctx, part.data(), part.size());
    Digest out;
    SHA256_Final(out.data(), &ctx);
    ctx = outer;
    SHA256_Update(&ctx, out.data(), out.size());
    SHA256_Final(out.data(), &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
  }
};

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

HmacKeyBlock hmac_sha256_key(std::span<const std::uint8_t> key) {
  HmacKeyBlock block{};
  if (key.size() > block.size()) {
    SHA256(key.data(), key.size(), block.data());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  return block;
}

Key pbkdf2_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations) {
  const PadStates pads(secret);
  const std::uint8_t index[4] = {0, 0, 0, 1};
  const Digest u1 = pads.mac({salt, index});

  // Every further U is the HMAC of the 32-byte U before it: one padded block through the inner
  // state, then one padded block through the outer state. The message length in both is 64 + 32
  // bytes, 768 bits.
  std::uint8_t block[64] = {};
  std::memcpy(block, u1.data(), u1.size());
  block[32] = 0x80;
  block[62] = 0x03;
  std::uint32_t t[8];
  for (int j = 0; j < 8; ++j)
    t[j] = load_be32(&block[4 * j]);

  SHA256_CTX ctx{};
  for (std::uint32_t i = 2; i <= iterations; ++i) {
    std::memcpy(ctx.h, pads.inner.h, sizeof ctx.h);
    SHA256_Transform(&ctx, block);
    for (int j = 0; j < 8; ++j)
      store_be32(&block[4 * j], ctx.h[j]);
    std::memcpy(ctx.h, pads.outer.h, sizeof ctx.h);
    SHA256_Transform(&ctx, block);
    for (int j = 0; j < 8; ++j) {
      store_be32(&block[4 * j], ctx.h[j]);
      t[j] ^= ctx.h[j];
    }
  }

  Key out;
  for (int j = 0; j < 8; ++j)
    store_be32(&out[4 * j], t[j]);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

Digest auth_proof_mac(const Key& key, std::span<const std::uint8_t> challenge,
                      std::string_view offer_fingerprint, std::string_view answer_fingerprint) {
  const PadStates pads(key);
  return pads.mac({challenge, bytes_of(offer_fingerprint), bytes_of(answer_fingerprint)});
}

std::optional<SdpFingerprint> sdp_fingerprint_line(std::string_view sdp) {
  while (!sdp.empty()) {
    const std::size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    sdp = lf == std::string_view::npos ? std::string_view{} : sdp.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = trim_white_space(line);
    if (!line.starts_with(kFingerprintPrefix)) continue;
    line.remove_prefix(kFingerprintPrefix.size());

    // Pieces separated by runs of white space: the hash name, then the digest.
    std::string_view pieces[2];
    std::size_t count = 0;
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos <= line.size() && count < 2;) {
      const bool at_end = pos == line.size();
      const Utf8Scalar s = at_end ? Utf8Scalar{U' ', 1} : decode_utf8(line, pos);
      if (is_white_space(s.value)) {
        if (start != std::string_view::npos) pieces[count++] = line.substr(start, pos - start);
        start = std::string_view::npos;
      } else if (start == std::string_view::npos) {
        start = pos;
      }
      pos += s.size;
    }
    if (count < 2) continue;

    std::string digest(pieces[1]);
    for (char& c : digest) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return SdpFingerprint{std::string(pieces[0]), std::move(digest)};
  }
  return std::nullopt;
}

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  auto line = sdp_fingerprint_line(sdp);
  if (!line) return std::nullopt;
  return std::move(line->digest);
}

bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_eq(std::string_view a, std::string_view b) {
  return ct_eq(bytes_of(a), bytes_of(b));
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
    out.push_back(kBase64Alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length {}", text.size());
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 - padding);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) {
      if (text[i] == '=') return fail("invalid base64 padding at offset {}", i);
      return fail("invalid base64 byte 0x{:02x} at offset {}", static_cast<unsigned char>(text[i]),
                  i);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The last symbol may carry bits beyond the final byte; canonical text has them zero.
  if (acc != 0) return fail("non-zero trailing bits in base64 at offset {}", symbols - 1);
  return out;
}

}  // namespace velmora::protocol
