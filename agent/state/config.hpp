// agent.json: the device's identity, the owner's settings and everything else kept across starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/settings.hpp"
#include "base/error.hpp"
#include "protocol/json.hpp"

namespace velmora::state {

struct PermanentPassword {
  std::string inner;  // standard base64 of the 32-byte key
  std::uint32_t iterations = 0;
  bool operator==(const PermanentPassword&) const = default;
};

struct SavedDevice {
  std::string name;
  std::string code;
  bool operator==(const SavedDevice&) const = default;
};

struct OrgDevice {
  std::string server_url;
  std::optional<std::string> name;
  bool operator==(const OrgDevice&) const = default;
};

struct AgentConfig {
  std::string device_id;
  std::string device_secret;
  std::string salt;  // standard base64
  std::optional<PermanentPassword> permanent;
  Settings settings;
  std::optional<std::string> server_public_key;
  std::optional<std::string> server_key_url;
  std::uint64_t policy_rev = 0;
  std::optional<std::string> server_url;
  std::optional<std::string> access_token;
  std::optional<std::filesystem::path> ca_cert;
  std::vector<SavedDevice> saved_devices;
  bool autostart_off = false;
  bool log_upload = true;
  std::optional<OrgDevice> org_device;
  bool operator==(const AgentConfig&) const = default;
};

// APPDATA/velmora/agent.json, else {HOME, USERPROFILE or "."}/.velmora/agent.json.
std::filesystem::path default_config_path();

// Reads agent.json text; the error is the JSON reader's, with line and column.
Result<AgentConfig> parse_agent_config(std::string_view text);

// The stored form: pretty-printed, two-space indent, every key, no final line end.
Result<std::string> config_text(const AgentConfig& config);

// Writes the whole record to `path` atomically.
Status save_config(const std::filesystem::path& path, const AgentConfig& config);

// A configuration with a fresh identity and every other value at its default.
Result<AgentConfig> new_config();

// Loads agent.json, or creates and saves a new identity when the file does not exist.
Result<AgentConfig> load_or_create_config(const std::filesystem::path& path);

}  // namespace velmora::state

namespace velmora::protocol::json {

// A path is stored as its UTF-8 text.
template <>
struct Codec<std::filesystem::path> {
  static bool read(Value v, std::filesystem::path& out, ReadCtx& ctx) {
    if (v.kind() != Kind::String) return ctx.fail(invalid_type(v, "a string"), v);
    out = std::filesystem::path(v.str());
    return true;
  }
  static void write(Writer& w, const std::filesystem::path& p) { w.string(p.string()); }
};

template <>
struct RecordSchema<state::PermanentPassword> {
  using R = state::PermanentPassword;
  static constexpr std::string_view name = "PermanentPassword";
  static constexpr auto fields = std::tuple{
      field<&R::inner>("inner"),
      field<&R::iterations>("iterations"),
  };
};

template <>
struct RecordSchema<state::SavedDevice> {
  using R = state::SavedDevice;
  static constexpr std::string_view name = "SavedDevice";
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"),
      field<&R::code>("code"),
  };
};

template <>
struct RecordSchema<state::OrgDevice> {
  using R = state::OrgDevice;
  static constexpr std::string_view name = "OrgDevice";
  static constexpr auto fields = std::tuple{
      field<&R::server_url>("server_url"),
      field<&R::name>("name", Presence::Optional),
  };
};

template <>
struct RecordSchema<state::AgentConfig> {
  using R = state::AgentConfig;
  static constexpr std::string_view name = "AgentConfig";
  static constexpr auto fields = std::tuple{
      field<&R::device_id>("device_id"),
      field<&R::device_secret>("device_secret"),
      field<&R::salt>("salt"),
      field<&R::permanent>("permanent", Presence::Optional),
      field<&R::settings>("settings", Presence::Default),
      field<&R::server_public_key>("server_public_key", Presence::Optional),
      field<&R::server_key_url>("server_key_url", Presence::Optional),
      field<&R::policy_rev>("policy_rev", Presence::Default),
      field<&R::server_url>("server_url", Presence::Optional),
      field<&R::access_token>("access_token", Presence::Optional),
      field<&R::ca_cert>("ca_cert", Presence::Optional),
      field<&R::saved_devices>("saved_devices", Presence::Default),
      field<&R::autostart_off>("autostart_off", Presence::Default),
      field<&R::log_upload>("log_upload", Presence::Default),
      field<&R::org_device>("org_device", Presence::Optional),
  };
};

}  // namespace velmora::protocol::json
