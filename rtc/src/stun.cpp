/*
 * Converts STUN messages between wire bytes and a list of attributes, and computes the two
 * trailing checks. Encoding appends the attributes, then MESSAGE-INTEGRITY, then FINGERPRINT,
 * rewriting the header's length before each check because both cover it. Parsing verifies the
 * fingerprint but merely notes that integrity is present; a caller holding the key has to pass the
 * raw datagram to check_integrity. XOR-ed addresses are masked with the transaction id, so the id
 * must be final before such an attribute is added.
 */
#include "rtc/src/stun.hpp"

#include "rtc/src/bytes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace velmora::rtc::stun {
namespace {

constexpr std::size_t kHeader = 20;

void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The class's two bits go to bits 4 and 8, and the method's bits are spread around them. Allocate
// (3) with Error (3) gives 0x003 | 0x010 | 0x100 = 0x0113; parse undoes the same shifts.
std::uint16_t message_type(Method m, Class c) {
  auto mv = static_cast<std::uint16_t>(m);
  auto cv = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) |
                                    ((cv & 1) << 4) | ((cv & 2) << 7));
}

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// The length field holds the unpadded size; zeros then bring the whole buffer to a multiple of 4.
// That aligns the attribute too, because the header is 20 bytes and earlier attributes were padded
// the same way. A 5-byte value takes 4 + 5 + 3 = 12 bytes.
void append_attr(Bytes& out, std::uint16_t type, std::span<const std::uint8_t> value) {
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4)
    out.push_back(0);
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes)
    c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool is_stun(std::span<const std::uint8_t> b) noexcept {
  return b.size() >= kHeader && (b[0] & 0xC0) == 0 && be32(b.data() + 4) == kMagicCookie;
}

Message Message::make(Method method, Class cls) {
  Message m;
  m.method = method;
  m.cls = cls;
  random_fill(m.transaction);
  return m;
}

Result<Message> Message::parse(std::span<const std::uint8_t> b) {
  if (!is_stun(b)) return fail("not a STUN message");
  std::size_t length = be16(b.data() + 2);
  // The length field leaves out the 20-byte header and must account for the datagram exactly, so
  // trailing bytes are refused.
  if (length % 4 != 0 || kHeader + length != b.size()) return fail("STUN length mismatch");
  std::uint16_t type = be16(b.data());
  Message m;
  m.method = static_cast<Method>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transaction.data(), b.data() + 8, 12);
  std::size_t at = kHeader;
  while (at < b.size()) {
    if (b.size() - at < 4) return fail("truncated STUN attribute");
    std::uint16_t t = be16(b.data() + at);
    std::size_t len = be16(b.data() + at + 2);
    // Rounded up to a multiple of 4: a length of 5 occupies 8 bytes. The subtraction below cannot
    // wrap, since at least 4 bytes were just found to remain.
    std::size_t padded = (len + 3) & ~std::size_t{3};
    if (b.size() - at - 4 < padded) return fail("truncated STUN attribute");
    const std::uint8_t* v = b.data() + at + 4;
    // Tested before each attribute is handled, so FINGERPRINT has to be the last one.
    if (m.has_fingerprint) return fail("STUN attribute after FINGERPRINT");
    if (t == kFingerprint) {
      if (len != 4) return fail("bad FINGERPRINT");
      // The CRC covers everything before this attribute, with the header length already counting
      // it, just as encode computes it.
      std::uint32_t want = crc32(b.first(at)) ^ 0x5354554E;
      if (be32(v) != want) return fail("STUN fingerprint mismatch");
      m.has_fingerprint = true;
    } else if (t == kMessageIntegrity) {
      // Just the size is checked here, as parse has no key; has_integrity does not mean that the
      // HMAC is right.
      if (len != 20) return fail("bad MESSAGE-INTEGRITY");
      m.has_integrity = true;
    } else if (!m.has_integrity) {
      // Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are ignored.
      m.attributes.push_back({t, Bytes(v, v + len)});
    }
    at += 4 + padded;
  }
  return m;
}

Bytes Message::encode(std::span<const std::uint8_t> key, bool fingerprint) const {
  Bytes out;
  out.reserve(128);
  put16(out, message_type(method, cls));
  put16(out, 0);
  put32(out, kMagicCookie);
  out.insert(out.end(), transaction.begin(), transaction.end());
  for (const auto& a : attributes)
    append_attr(out, a.type, a.value);
  if (!key.empty()) {
    // The length covers MESSAGE-INTEGRITY itself while the HMAC is computed.
    set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeader + 24));
    auto mac = hmac_sha1(key, out);
    append_attr(out, kMessageIntegrity, mac);
  }
  if (fingerprint) {
    // FINGERPRINT adds 8 bytes, a 4-byte header and a 4-byte CRC. With a key and no attributes,
    // the length is 24 for the HMAC and then 44 - 20 + 8 = 32 for the CRC.
    set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeader + 8));
    std::uint32_t crc = crc32(out) ^ 0x5354554E;
    std::uint8_t v[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                         static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    append_attr(out, kFingerprint, v);
  }
  // Matters when neither check was appended, as the field is then still 0.
  set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeader));
  return out;
}

bool check_integrity(std::span<const std::uint8_t> b, std::span<const std::uint8_t> key) {
  if (!is_stun(b)) return false;
  std::size_t at = kHeader;
  while (at + 4 <= b.size()) {
    std::uint16_t t = be16(b.data() + at);
    std::size_t len = be16(b.data() + at + 2);
    std::size_t padded = (len + 3) & ~std::size_t{3};
    if (b.size() - at - 4 < padded) return false;
    if (t == kMessageIntegrity) {
      if (len != 20) return false;
      // Rebuilds what the sender authenticated: the bytes before MESSAGE-INTEGRITY, with a length
      // that ends right after it. For an attribute at offset 20 that length is 24, whatever the
      // received header says, so a FINGERPRINT behind it does not disturb the HMAC.
      Bytes copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
      set16(copy, 2, static_cast<std::uint16_t>(at - kHeader + 24));
      auto mac = hmac_sha1(key, copy);
      // Compared in constant time, so the duration does not tell how many bytes matched.
      return CRYPTO_memcmp(mac.data(), b.data() + at + 4, 20) == 0;
    }
    at += 4 + padded;
  }
  return false;
}

Bytes long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
  std::string text = std::string(username) + ":" + std::string(realm) + ":" + std::string(password);
  Bytes out(16);
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// With duplicates the first one wins. The pointer refers into attributes and may go stale once
// that vector is changed.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

void Message::add(std::uint16_t type, Bytes value) {
  attributes.push_back({type, std::move(value)});
}

void Message::add_string(std::uint16_t type, std::string_view text) {
  add(type, Bytes(text.begin(), text.end()));
}

void Message::add_u32(std::uint16_t type, std::uint32_t value) {
  Bytes b;
  put32(b, value);
  add(type, std::move(b));
}

void Message::add_u64(std::uint16_t type, std::uint64_t value) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(value >> 32));
  put32(b, static_cast<std::uint32_t>(value));
  add(type, std::move(b));
}

void Message::add_xor_address(std::uint16_t type, const SocketAddress& address) {
  Bytes b;
  b.push_back(0);
  b.push_back(address.ip.v6 ? 2 : 1);
  // Port 3478 (0x0D96) is stored as 0x0D96 ^ 0x2112 = 0x2C84.
  put16(b, static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16)));
  // The mask is the cookie followed by the transaction id; IPv4 uses its first four bytes, IPv6
  // all sixteen.
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i)
    mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, transaction.data(), 12);
  std::size_t n = address.ip.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    b.push_back(address.ip.bytes[i] ^ mask[i]);
  add(type, std::move(b));
}

void Message::add_error(int code, std::string_view reason) {
  // 438 is stored as the bytes 4 and 38; error_code puts them together again.
  Bytes b{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  add(kErrorCode, std::move(b));
}

std::optional<std::string> Message::string(std::uint16_t type) const {
  auto* a = find(type);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

std::optional<std::uint32_t> Message::u32(std::uint16_t type) const {
  auto* a = find(type);
  if (!a || a->value.size() != 4) return std::nullopt;
  return be32(a->value.data());
}

std::optional<SocketAddress> Message::xor_address(std::uint16_t type) const {
  auto* a = find(type);
  if (!a || a->value.size() < 4) return std::nullopt;
  const auto& v = a->value;
  bool v6 = v[1] == 2;
  if (v[1] != 1 && !v6) return std::nullopt;
  // A 4-byte prefix plus 4 or 16 address bytes; the exact size keeps the loop below inside the
  // value.
  if (v.size() != (v6 ? 20u : 8u)) return std::nullopt;
  SocketAddress out;
  out.ip.v6 = v6;
  out.port = static_cast<std::uint16_t>(be16(v.data() + 2) ^ (kMagicCookie >> 16));
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i)
    mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, transaction.data(), 12);
  for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i)
    out.ip.bytes[i] = v[4 + i] ^ mask[i];
  return out;
}

std::optional<int> Message::error_code() const {
  auto* a = find(kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  return (a->value[2] & 7) * 100 + a->value[3];
}

}  // namespace velmora::rtc::stun
