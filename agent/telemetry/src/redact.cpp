/*
 * Scrubs personal and secret data from text by a fixed chain of replacements. redact_text swaps
 * the home directory for "~", then runs the five compiled expressions in turn, each on the result
 * of the one before, and ends with redact_codes, which can also be called alone. Most steps keep
 * the matched prefix, so a reader still sees which kind of value was removed.
 */
#include "agent/telemetry/redact.hpp"

#include "agent/telemetry/src/pattern.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace velmora::telemetry {
namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

bool letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether text[at, at + shape.size()) has digits where `shape` has 'd' and the same other bytes,
// and no digit follows.
bool matches(std::string_view text, std::size_t at, std::string_view shape) {
  // Callers must pass at <= text.size(), or this unsigned subtraction wraps and the loop reads
  // past the end.
  if (text.size() - at < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !digit(text[at + i]) : text[at + i] != shape[i]) return false;
  const std::size_t end = at + shape.size();
  return end == text.size() || !digit(text[end]);
}

// The scrubbing expressions, exactly as written; Unicode-aware classes and case folding.
constexpr std::string_view kUsersPattern = R"re((?i)([\\/](?:users|home)[\\/])[^\\/\s:*?<>|]+)re";
constexpr std::string_view kUrlPattern = R"re(((?:https?|wss?)://[^\s?#]*\?)[^\s#]*)re";
constexpr std::string_view kBearerPattern = R"re((?i)\b(bearer)\s+[^\s,;]+)re";
constexpr std::string_view kKeyPattern =
    R"re((?i)([A-Za-z0-9_.-]*(?:token|secret|password|passwd|pwd|ticket|authorization|cookie|csrf|api[_-]?key|otp|credential)["']?\s*[=:]\s*["']?)[^\s"',;&)}\[\]]+)re";
constexpr std::string_view kOpaquePattern = R"re([A-Za-z0-9_+-]{32,}={0,2})re";

struct Patterns {
  Pattern users{kUsersPattern};
  Pattern url{kUrlPattern};
  Pattern bearer{kBearerPattern};
  Pattern key{kKeyPattern};
  Pattern opaque{kOpaquePattern};
};

// Compiled together on first use and kept for the life of the process.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Long runs without both a digit and a letter, such as a ruler of dashes, stay as they are. Others
// become four hex digits of their SHA-256, so equal tokens get equal marks and can be matched
// across lines.
std::string opaque_mark(std::string_view token) {
  bool has_digit = false, has_letter = false;
  for (char c : token) {
    has_digit = has_digit || digit(c);
    has_letter = has_letter || letter(c);
  }
  if (!has_digit || !has_letter) return std::string(token);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
    return "[redacted]";
  return fmt::format("[redacted:{:02x}{:02x}]", md[0], md[1]);
}

std::string replace_text(std::string_view s, std::string_view from, std::string_view to) {
  // An empty search text is found at every position without moving done forward, so the loop would
  // never end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t done = 0;
  for (std::size_t at; (at = s.find(from, done)) != std::string_view::npos; done = at + from.size())
    out.append(s, done, at - done).append(to);
  return out.append(s, done);
}

}  // namespace

std::string redact_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Only the first digit of a run can start a code. In "12345678901" the shape fails at the
    // first digit because an eleventh follows, and the later digits are not tried, so the number
    // stays whole.
    if (digit(text[i]) && (i == 0 || !digit(text[i - 1]))) {
      if (matches(text, i, "dddddddddd")) {
        out += "[code]";
        i += 10;
        continue;
      }
      if (matches(text, i, "ddd ddd dddd")) {
        out += "[code]";
        i += 12;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string redact_text(std::string_view text, std::optional<std::string_view> home) {
  const Patterns& p = patterns();
  std::string s = home ? replace_text(text, *home, "~") : std::string(text);
  auto group_then = [](std::string_view tail) {
    return [tail](std::string_view, std::string_view group) {
      std::string r(group);
      r += tail;
      return r;
    };
  };
  s = p.users.replace_all(s, group_then("[user]"));
  s = p.url.replace_all(s, group_then("[redacted]"));
  // Has to run before the key step. "Authorization: Bearer abc" becomes "Authorization: Bearer
  // [redacted]" here; the key step would replace just the word "Bearer" and leave "abc" with
  // nothing to mark it.
  s = p.bearer.replace_all(s, group_then(" [redacted]"));
  s = p.key.replace_all(s, group_then("[redacted]"));
  s = p.opaque.replace_all(
      s, [](std::string_view match, std::string_view) { return opaque_mark(match); });
  // Last, because a ten-digit group inside a long token would be cut out and could leave pieces
  // too short for the opaque expression.
  return redact_codes(s);
}

}  // namespace velmora::telemetry
