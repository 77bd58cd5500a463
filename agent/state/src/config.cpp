#include "agent/state/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/os.hpp"
#include "protocol/proof.hpp"

namespace velmora::state {

namespace {

// Reads the whole file; `missing` is set when the file or a folder on its path does not exist.
Result<std::string> read_text(const std::filesystem::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    missing = e == ENOENT;
    return fail(std::strerror(e));
  }
  std::string text;
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::filesystem::path default_config_path() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata && *appdata) return std::filesystem::path(appdata) / "velmora" / "agent.json";
  const char* base = std::getenv("HOME");
  if (!base) base = std::getenv("USERPROFILE");
  std::filesystem::path root = base ? std::filesystem::path(base) : std::filesystem::path(".");
  return root / ".velmora" / "agent.json";
}

Result<AgentConfig> parse_agent_config(std::string_view text) {
  return protocol::json::read<AgentConfig>(text);
}

Result<std::string> config_text(const AgentConfig& config) {
  if (config.ca_cert && !valid_utf8(config.ca_cert->native()))
    return fail("path contains invalid UTF-8 characters");
  return protocol::json::to_pretty(config);
}

Status save_config(const std::filesystem::path& path, const AgentConfig& config) {
  auto text = config_text(config);
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::write_file_atomic(path, *text);
}

Result<AgentConfig> new_config() {
  AgentConfig config;
  std::array<std::uint8_t, 4> id{};
  if (auto s = platform::fill_random(id); !s) return std::unexpected(std::move(s.error()));
  std::uint32_t n = static_cast<std::uint32_t>(id[0]) | static_cast<std::uint32_t>(id[1]) << 8 |
                    static_cast<std::uint32_t>(id[2]) << 16 |
                    static_cast<std::uint32_t>(id[3]) << 24;
  config.device_id = std::to_string(n % 900000000u + 100000000u);

  std::array<std::uint8_t, 32> secret{};
  if (auto s = platform::fill_random(secret); !s) return std::unexpected(std::move(s.error()));
  static constexpr char hex[] = "0123456789abcdef";
  config.device_secret.reserve(64);
  for (std::uint8_t b : secret) {
    config.device_secret += hex[b >> 4];
    config.device_secret += hex[b & 15];
  }
  std::memset(secret.data(), 0, secret.size());

  std::array<std::uint8_t, 16> salt{};
  if (auto s = platform::fill_random(salt); !s) return std::unexpected(std::move(s.error()));
  config.salt = protocol::base64_encode(salt);
  return config;
}

Result<AgentConfig> load_or_create_config(const std::filesystem::path& path) {
  bool missing = false;
  auto text = read_text(path, missing);
  if (text) {
    auto config = parse_agent_config(*text);
    if (!config)
      return std::unexpected(std::move(config.error()).context("parse " + path.string()));
    return config;
  }
  if (!missing) return std::unexpected(std::move(text.error()).context("read " + path.string()));
  auto config = new_config();
  if (!config) return config;
  if (auto saved = save_config(path, *config); !saved)
    return std::unexpected(std::move(saved.error()));
  return config;
}

}  // namespace velmora::state
