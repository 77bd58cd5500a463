// The one-time password record and the stored form of the permanent password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/config.hpp"
#include "base/error.hpp"
#include "protocol/proof.hpp"

namespace velmora::state {

using protocol::Key;

inline constexpr std::string_view kDigitAlphabet = "0123456789";
inline constexpr std::size_t kMaxOtpLength = 64;
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

struct OneTimePassword {
  std::vector<std::uint8_t> salt;
  std::string code;
  Key hash{};
  std::size_t length = 0;
  std::uint32_t failures = 0;
  bool digits_only = false;
  std::optional<Key> permanent;

  OneTimePassword() = default;
  OneTimePassword(const OneTimePassword&) = default;
  OneTimePassword& operator=(const OneTimePassword&) = default;
  ~OneTimePassword();
};

// `length` symbols drawn uniformly from `alphabet` (1 to 256 single-byte symbols) by rejection
// sampling over random bytes.
Result<std::string> random_from_alphabet(std::size_t length, std::string_view alphabet);

// The key of one secret: PBKDF2-HMAC-SHA256 with the device salt and the fixed iteration count.
Key derive_key(std::string_view secret, const std::vector<std::uint8_t>& salt);

Result<OneTimePassword> new_one_time_code(std::vector<std::uint8_t> salt,
                                          std::optional<Key> permanent, std::size_t length,
                                          bool digits_only);

// Draws a new code with the record's length and alphabet, resets the failures; returns the code.
Result<std::string> renew_one_time_code(OneTimePassword& otp);

// The first rule the candidate breaks, or none.
std::optional<std::string> check_permanent_password(std::string_view text);

// The permanent key stored in the configuration (none when there is none), or why it is unusable.
Result<std::optional<Key>> check_permanent_record(const AgentConfig& config);

}  // namespace velmora::state
