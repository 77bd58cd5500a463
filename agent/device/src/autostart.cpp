/*
 * Builds the command line that starts the host at login and keeps it in a per-user desktop entry.
 * enable_autostart collects the executable, configuration path and server URL; autostart_args
 * appends the stored extra arguments, autostart_command quotes the result, and set_autostart
 * escapes it once more and writes it. The extra arguments are process-wide state under a mutex and
 * have to be set before the entry is written to appear in it. Whether autostart is on is
 * remembered nowhere but in the entry, so autostart_enabled reads the file each time.
 */
#include "agent/device/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/atomic_file.hpp"
#include "platform/os.hpp"

namespace velmora::device {
namespace {

std::mutex args_mu;
std::optional<std::vector<std::string>> extra_args;

// The escapes of a desktop entry's string values, applied over the Exec quoting.
std::string escape_value(std::string_view s) {
  // Only backslashes need work here, because autostart_command has already refused newlines and
  // tabs. An argument's '$' leaves quote_arg as '\$' and stands in the file as '\\$'.
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

void set_autostart_args(std::vector<std::string> args) {
  std::lock_guard lock(args_mu);
  // The optional tells "never set" from "set to nothing": a first call with an empty list also
  // blocks later ones.
  if (!extra_args) extra_args = std::move(args);
}

std::vector<std::string> autostart_args(const std::filesystem::path& config_path,
                                        std::string_view server_url) {
  std::vector<std::string> out{"--config", config_path.string(), "--server",
                               std::string(server_url)};
  std::lock_guard lock(args_mu);
  if (extra_args) out.insert(out.end(), extra_args->begin(), extra_args->end());
  return out;
}

std::string quote_arg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A single '%' would start a field code in Exec, so 50% becomes "50%%".
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> autostart_command(const std::filesystem::path& exe,
                                      const std::vector<std::string>& args) {
  std::string line = quote_arg(exe.string());
  for (const auto& a : args) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative and be refused as control
    // characters.
    for (char c : a)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return fail("start-at-login argument has a control character");
    line += ' ';
    line += quote_arg(a);
  }
  for (char c : exe.string())
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("start-at-login program path has a control character");
  return line;
}

std::filesystem::path autostart_file() {
  std::filesystem::path base = env_or_empty("XDG_CONFIG_HOME");
  if (base.empty() || !base.is_absolute())
    base = std::filesystem::path(env_or_empty("HOME")) / ".config";
  return base / "autostart" / "velmora.desktop";
}

bool autostart_enabled() {
  std::ifstream in(autostart_file());
  if (!in) return false;
  bool exec = false, hidden = false;
  std::string line;
  while (std::getline(in, line)) {
    // "Exec=" is five characters long, so a key without a value does not count as a command.
    if (line.starts_with("Exec=") && line.size() > 5) exec = true;
    if (line == "Hidden=true") hidden = true;
  }
  return exec && !hidden;
}

Status set_autostart(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto command = autostart_command(exe, args);
  if (!command) return std::unexpected(std::move(command.error()));
  const auto file = autostart_file();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("create {}: {}", file.parent_path().string(), ec.message());
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Velmora\nExec=" + escape_value(*command) +
      "\nX-GNOME-Autostart-enabled=true\n";
  return with_context(platform::write_file_atomic(file, entry), "write the autostart entry");
}

Status enable_autostart(const state::AgentState& state) {
  auto exe = platform::running_executable();
  if (!exe) return std::unexpected(std::move(exe.error()));
  return set_autostart(*exe, autostart_args(state.config_path(), state.connection().server_url));
}

Status clear_autostart() {
  std::error_code ec;
  // Removing a file that does not exist leaves ec clear, so clearing twice succeeds.
  std::filesystem::remove(autostart_file(), ec);
  if (ec) return fail("remove the autostart entry: {}", ec.message());
  return {};
}

}  // namespace velmora::device
