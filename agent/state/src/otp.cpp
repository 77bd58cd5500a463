#include "agent/state/otp.hpp"

#include <array>

#include "base/secret_bytes.hpp"
#include "base/utf8.hpp"
#include "platform/os.hpp"

namespace velmora::state {

namespace {

void clear_secret(std::string& s) {
  wipe(s);
  s.clear();
}

}  // namespace

OneTimePassword::~OneTimePassword() {
  clear_secret(code);
  wipe(hash);
  if (permanent) wipe(*permanent);
}

Result<std::string> random_from_alphabet(std::size_t length, std::string_view alphabet) {
  std::string out;
  if (length == 0) return out;
  const std::size_t n = alphabet.size();
  if (n == 0 || n > 256) return fail("alphabet must have 1 to 256 symbols");
  const std::size_t bound = 256 - (256 % n);
  out.reserve(length);
  std::array<std::uint8_t, 64> buf{};
  while (out.size() < length) {
    if (auto s = platform::fill_random(buf); !s) return std::unexpected(std::move(s.error()));
    for (std::uint8_t b : buf) {
      if (out.size() == length) break;
      if (b >= bound) continue;
      out += alphabet[b % n];
    }
  }
  wipe(buf);
  return out;
}

Key derive_key(std::string_view secret, const std::vector<std::uint8_t>& salt) {
  return protocol::pbkdf2_sha256(protocol::bytes_of(secret), salt, protocol::kPasswordIterations);
}

Result<OneTimePassword> new_one_time_code(std::vector<std::uint8_t> salt,
                                          std::optional<Key> permanent, std::size_t length,
                                          bool digits_only) {
  // A hand-edited agent.json is not checked against the settings' limits; bound the draw.
  if (length > kMaxOtpLength)
    return fail("one-time password length must be at most {}", kMaxOtpLength);
  OneTimePassword otp;
  otp.salt = std::move(salt);
  otp.permanent = permanent;
  otp.length = length;
  otp.digits_only = digits_only;
  auto code = renew_one_time_code(otp);
  if (!code) return std::unexpected(std::move(code.error()));
  clear_secret(*code);
  return otp;
}

Result<std::string> renew_one_time_code(OneTimePassword& otp) {
  auto code = random_from_alphabet(otp.length, otp.digits_only ? kDigitAlphabet : kCodeAlphabet);
  if (!code) return code;
  otp.hash = derive_key(*code, otp.salt);
  clear_secret(otp.code);
  otp.code = *code;
  otp.failures = 0;
  return code;
}

std::optional<std::string> check_permanent_password(std::string_view text) {
  if (char_count(text) < 8) return "permanent password must be at least 8 characters";
  auto has = [&](char lo, char hi) {
    for (char c : text)
      if (c >= lo && c <= hi) return true;
    return false;
  };
  if (!has('0', '9')) return "permanent password must contain a digit";
  if (!has('A', 'Z')) return "permanent password must contain an upper-case letter";
  if (!has('a', 'z')) return "permanent password must contain a lower-case letter";
  return std::nullopt;
}

Result<std::optional<Key>> check_permanent_record(const AgentConfig& config) {
  if (!config.permanent) return std::optional<Key>{};
  const PermanentPassword& p = *config.permanent;
  if (p.iterations < protocol::kPasswordIterations)
    return fail("permanent password uses too few iterations");
  auto bytes = protocol::base64_decode(p.inner);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()).context("permanent password is not base64"));
  if (bytes->size() != Key{}.size()) return fail("permanent password has wrong length");
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  wipe(*bytes);
  return std::optional<Key>{key};
}

}  // namespace velmora::state
