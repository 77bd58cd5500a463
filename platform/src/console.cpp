#include "platform/console.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "platform/os.hpp"

namespace velmora::platform {
namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The kernel's session id of a process; 4294967295 means none.
std::optional<std::uint32_t> session_of(const std::filesystem::path& proc_dir) {
  auto text = read_small_file(proc_dir / "sessionid");
  if (!text) return std::nullopt;
  auto id = parse_u32(*text);
  if (!id || *id == 0xFFFFFFFFu) return std::nullopt;
  return id;
}

// KEY=VALUE lines of logind's state files.
std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  auto text = read_small_file(path);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> current_session_id() {
  return session_of("/proc/self");
}

std::optional<ConsoleState> console_state(const std::filesystem::path& run_dir) {
  auto seat = read_env_file(run_dir / "seats" / "seat0");
  auto active = seat.find("ACTIVE");
  if (active == seat.end()) return std::nullopt;
  auto id = parse_u32(active->second);
  if (!id) return std::nullopt;
  ConsoleState state;
  state.session_id = *id;
  auto session = read_env_file(run_dir / "sessions" / active->second);
  auto cls = session.find("CLASS");
  auto name = session.find("NAME");
  if (cls != session.end() && cls->second == "user" && name != session.end() &&
      !name->second.empty())
    state.user = name->second;
  auto locked = session.find("LOCKED_HINT");
  state.locked = locked != session.end() && locked->second == "1";
  return state;
}

bool app_running_in_other_session(const std::filesystem::path& /*identity_path*/,
                                  std::uint32_t session_id) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const auto self_pid = std::to_string(::getpid());
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || name == self_pid)
      continue;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    if (link_ec || exe != self) continue;
    auto cmdline = read_small_file(it->path() / "cmdline");
    if (!cmdline) continue;
    bool other_role = false;
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
      auto arg = rest.substr(0, rest.find('\0'));
      if (arg == "--console-agent" || arg == "--sas-service") other_role = true;
      rest.remove_prefix(std::min(rest.size(), arg.size() + 1));
    }
    if (other_role) continue;
    auto session = session_of(it->path());
    if (session && *session != session_id) return true;
  }
  return false;
}

std::filesystem::path runtime_folder() {
  std::error_code ec;
  std::filesystem::path run = "/run/velmora";
  std::filesystem::create_directories(run, ec);
  if (!ec && ::access(run.c_str(), W_OK) == 0) return run;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
    return std::filesystem::path(xdg) / "velmora";
  return std::filesystem::temp_directory_path(ec) / ("velmora-" + std::to_string(::getuid()));
}

std::string console_agent_marker_name(std::string_view device_id) {
  std::string name = "VelmoraConsoleAgent-";
  std::size_t taken = 0;
  for (char c : device_id) {
    if (taken == 32) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name += c;
      ++taken;
    }
  }
  return name;
}

ConsoleAgentMarker::ConsoleAgentMarker(ConsoleAgentMarker&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

ConsoleAgentMarker& ConsoleAgentMarker::operator=(ConsoleAgentMarker&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

ConsoleAgentMarker::~ConsoleAgentMarker() {
  close();
}

// The file stays: an unlocked marker file counts as no marker, and removing it could race with
// a new holder that opened it already.
void ConsoleAgentMarker::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<ConsoleAgentMarker> create_console_agent_marker(const std::filesystem::path& folder,
                                                       std::string_view device_id) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("marker security descriptor"));
  auto path = folder / console_agent_marker_name(device_id);
  // Readable by every user, so that desktop agents of other accounts can probe it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error(errno).context("create marker"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err).context("create marker"));
  }
  return ConsoleAgentMarker(fd, std::move(path));
}

void close_console_agent_marker(ConsoleAgentMarker marker) {
  marker.close();
}

bool console_agent_marker_exists(const std::filesystem::path& folder, std::string_view device_id) {
  auto path = folder / console_agent_marker_name(device_id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == EACCES || errno == EPERM;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace velmora::platform
