// STUN messages (RFC 8489) with the attributes ICE (RFC 8445) and TURN (RFC 8656) use.
//
//   Message::parse(bytes)        header and attributes; integrity is checked separately.
//   Message::encode(key, fp)     with MESSAGE-INTEGRITY (HMAC-SHA1 under `key`) when a key is
//                                given and FINGERPRINT when asked.
//   check_integrity(bytes, key)  verifies MESSAGE-INTEGRITY of a received message.
//   long_term_key(user, realm, password)  MD5(user:realm:password) for TURN.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "third_party/sorrel-udp/udp.hpp"

namespace velmora::rtc::stun {

using Bytes = std::vector<std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;
using sorrel::SocketAddress;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

enum class Method : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

enum Attr : std::uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kChannelNumber = 0x000C,
  kLifetime = 0x000D,
  kXorPeerAddress = 0x0012,
  kData = 0x0013,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kRequestedTransport = 0x0019,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kSoftware = 0x8022,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;
};

struct Message {
  Method method = Method::Binding;
  Class cls = Class::Request;
  TransactionId transaction{};
  std::vector<Attribute> attributes;  // without MESSAGE-INTEGRITY and FINGERPRINT
  bool has_integrity = false;
  bool has_fingerprint = false;

  static Message make(Method method, Class cls);  // fresh random transaction id
  static Result<Message> parse(std::span<const std::uint8_t> bytes);
  Bytes encode(std::span<const std::uint8_t> key = {}, bool fingerprint = true) const;

  const Attribute* find(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return find(type) != nullptr; }

  void add(std::uint16_t type, Bytes value);
  void add_string(std::uint16_t type, std::string_view text);
  void add_u32(std::uint16_t type, std::uint32_t value);
  void add_u64(std::uint16_t type, std::uint64_t value);
  void add_xor_address(std::uint16_t type, const SocketAddress& address);
  void add_error(int code, std::string_view reason);

  std::optional<std::string> string(std::uint16_t type) const;
  std::optional<std::uint32_t> u32(std::uint16_t type) const;
  std::optional<SocketAddress> xor_address(std::uint16_t type) const;
  // The error code (300..699) of an error response.
  std::optional<int> error_code() const;
};

// Whether the datagram looks like STUN: first two bits zero and the magic cookie.
bool is_stun(std::span<const std::uint8_t> bytes) noexcept;
// Whether the message's MESSAGE-INTEGRITY verifies under the key (false when it has none).
bool check_integrity(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key);
Bytes long_term_key(std::string_view username, std::string_view realm, std::string_view password);
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace velmora::rtc::stun
