#include "platform/console.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "platform/logind.hpp"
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

std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::map<std::string, std::string> session_record(std::uint32_t id,
                                                  const LoginSessionSource& source) {
  return read_env_file(source.run_dir / "sessions" / session_name(id));
}

std::optional<std::string> user_of(const std::map<std::string, std::string>& record) {
  if (get(record, "CLASS") != "user") return std::nullopt;
  const std::string value = get(record, "NAME");
  auto name = trim_ascii_space(value);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool locked_of(std::uint32_t id, const std::map<std::string, std::string>& record,
               const LoginSessionSource& source) {
  if (auto hint = Logind(source.bus_address).locked_hint(session_name(id))) return *hint;
  return get(record, "LOCKED_HINT") == "1";
}

const passwd* find_user(const std::string& user, passwd& pw, std::vector<char>& buf) {
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0) return nullptr;
  return found;
}

std::optional<std::filesystem::path> home_of(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  auto found = find_user(user, pw, buf);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<unsigned> session_uid(std::uint32_t session_id, const LoginSessionSource& source) {
  auto v = parse_u32(get(session_record(session_id, source), "UID"));
  if (!v) return std::nullopt;
  return *v;
}

Status keep_only_rights_of(unsigned uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return fail("no account has uid {}", uid);
  const gid_t gid = found->pw_gid;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::unexpected(os_error(errno).context("no new privileges"));
  if (::initgroups(found->pw_name, gid) != 0)
    return std::unexpected(os_error(errno).context("groups"));
  if (::setresgid(gid, gid, gid) != 0) return std::unexpected(os_error(errno).context("group"));
  if (::setresuid(uid, uid, uid) != 0) return std::unexpected(os_error(errno).context("user"));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return std::unexpected(os_error(errno).context("not dumpable"));
  if (uid != 0 && (::setresuid(0, 0, 0) == 0 || ::setresgid(0, 0, 0) == 0))
    return fail("root could be taken back");
  return {};
}

std::optional<unsigned> user_uid(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  auto found = find_user(user, pw, buf);
  if (!found) return std::nullopt;
  return found->pw_uid;
}

std::filesystem::path identity_source(const std::filesystem::path& identity_path) {
  auto sidecar = identity_path;
  sidecar += ".source";
  int fd = ::open(sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return identity_path;
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
    return identity_path;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0 || n == sizeof buf) return identity_path;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::optional<std::uint32_t> session_id_from_name(std::string_view name) {
  bool greeter = name.starts_with('c');
  if (greeter) name.remove_prefix(1);
  auto v = parse_u32(name);
  if (!v || name.empty() || !std::isdigit(static_cast<unsigned char>(name.front())) ||
      *v >= 0x80000000u)
    return std::nullopt;
  return greeter ? (*v | 0x80000000u) : *v;
}

std::string session_name(std::uint32_t id) {
  if (id & 0x80000000u) return "c" + std::to_string(id & 0x7FFFFFFFu);
  return std::to_string(id);
}

std::optional<std::uint32_t> process_session(const std::filesystem::path& proc_pid_dir) {
  auto text = read_small_file(proc_pid_dir / "cgroup");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.rfind("/session-");
    if (at == std::string::npos || !line.ends_with(".scope")) continue;
    auto name = std::string_view(line).substr(at + 9);
    name.remove_suffix(6);
    if (auto id = session_id_from_name(name)) return id;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> current_session_id() {
  if (auto id = process_session("/proc/self")) return id;
  if (const char* env = std::getenv("XDG_SESSION_ID"); env && *env)
    return session_id_from_name(env);
  return std::nullopt;
}

std::optional<ConsoleState> console_state(const LoginSessionSource& source) {
  auto seat = read_env_file(source.run_dir / "seats" / "seat0");
  auto id = session_id_from_name(get(seat, "ACTIVE"));
  if (!id) return std::nullopt;
  ConsoleState state;
  state.session_id = *id;
  auto record = session_record(*id, source);
  state.user = user_of(record);
  state.locked = state.user && locked_of(*id, record, source);
  return state;
}

std::optional<std::string> session_user_name(std::uint32_t session_id,
                                             const LoginSessionSource& source) {
  return user_of(session_record(session_id, source));
}

std::optional<std::string> session_display(std::uint32_t session_id,
                                           const LoginSessionSource& source) {
  auto display = std::string(trim_ascii_space(get(session_record(session_id, source), "DISPLAY")));
  if (display.empty()) return std::nullopt;
  return display;
}

std::optional<std::string> process_environment_value(const std::filesystem::path& proc_pid_dir,
                                                     std::string_view key) {
  auto all = read_small_file(proc_pid_dir / "environ");
  if (!all) return std::nullopt;
  std::string_view rest(*all);
  while (!rest.empty()) {
    auto item = rest.substr(0, rest.find('\0'));
    if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=')
      return std::string(item.substr(key.size() + 1));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t kMaxXAuthority = 64 * 1024;

// The owner of a process, from its folder in the process table.
std::optional<uid_t> process_owner(const std::filesystem::path& proc_pid_dir) {
  struct stat st {};
  if (::stat(proc_pid_dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// The X authority a process names, read for `reader`: the process is root's or the reader's,
// and the file belongs to the process's owner or to the reader.
std::optional<std::string> authority_named_by(const std::filesystem::path& proc_pid_dir,
                                              const std::filesystem::path& file, uid_t reader) {
  auto owner = process_owner(proc_pid_dir);
  if (!owner || (*owner != 0 && *owner != reader)) return std::nullopt;
  NamedFileRule rule;
  rule.owners = {*owner, reader};
  rule.owners_text = "the X server's user or the session's";
  rule.max_size = kMaxXAuthority;
  rule.links_on_the_way = true;
  auto bytes = read_named_file(file, rule);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The inodes of the sockets listening at the display's socket, "/tmp/.X11-unix/X<n>" or its
// abstract twin, as "<proc>/net/unix" lists them ("Num RefCount Protocol Flags Type St Inode
// Path"; the flag 00010000 marks a listening socket).
std::vector<std::string> x_socket_inodes(std::string_view number,
                                         const std::filesystem::path& proc_dir) {
  std::vector<std::string> out;
  auto text = read_small_file(proc_dir / "net" / "unix");
  if (!text) return out;
  const std::string path = "/tmp/.X11-unix/X" + std::string(number);
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string num, refs, protocol, flags, type, st, inode, name;
    if (!(words >> num >> refs >> protocol >> flags >> type >> st >> inode >> name)) continue;
    unsigned long bits = 0;
    auto [p, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), bits, 16);
    if (ec != std::errc() || !(bits & 0x10000)) continue;
    if (name == path || name == "@" + path) out.push_back(inode);
  }
  return out;
}

// Whether a process holds one of the sockets (its descriptors link to "socket:[<inode>]").
bool holds_socket(const std::filesystem::path& proc_pid_dir,
                  const std::vector<std::string>& inodes) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_pid_dir / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
    auto inode = target.substr(8, target.size() - 9);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

// The "-auth" file of the X server of `display` (":0", or ":0.0" as ":0"): the process that
// listens on the display's socket, never one that only names the display in its arguments.
std::optional<std::string> x_server_auth(const std::string& display, uid_t reader,
                                         const std::filesystem::path& proc_dir) {
  auto colon = display.find(':');
  if (colon != 0) return std::nullopt;
  std::string_view number = std::string_view(display).substr(1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return std::nullopt;
  const auto inodes = x_socket_inodes(number, proc_dir);
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (!holds_socket(it->path(), inodes)) continue;
    auto cmdline = read_small_file(it->path() / "cmdline");
    if (!cmdline) continue;
    std::vector<std::string> args;
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
      auto arg = rest.substr(0, rest.find('\0'));
      args.emplace_back(arg);
      rest.remove_prefix(std::min(rest.size(), arg.size() + 1));
    }
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == "-auth") return authority_named_by(it->path(), args[i + 1], reader);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> session_x_authority(std::uint32_t session_id, uid_t reader,
                                               const LoginSessionSource& source) {
  auto record = session_record(session_id, source);
  std::optional<pid_t> leader = Logind(source.bus_address).session_leader(session_name(session_id));
  if (!leader) {
    if (auto v = parse_u32(get(record, "LEADER")); v && *v > 0) leader = static_cast<pid_t>(*v);
  }
  if (leader) {
    auto dir = source.proc_dir / std::to_string(*leader);
    if (auto value = process_environment_value(dir, "XAUTHORITY"))
      if (auto bytes = authority_named_by(dir, *value, reader)) return bytes;
  }
  auto display = std::string(trim_ascii_space(get(record, "DISPLAY")));
  if (display.empty()) return std::nullopt;
  return x_server_auth(display, reader, source.proc_dir);
}

bool session_locked(std::uint32_t session_id, const LoginSessionSource& source) {
  return locked_of(session_id, session_record(session_id, source), source);
}

std::optional<std::filesystem::path> session_identity_path(std::uint32_t session_id,
                                                           const LoginSessionSource& source) {
  auto user = session_user_name(session_id, source);
  if (!user) return std::nullopt;
  auto home = home_of(*user);
  if (!home) return std::nullopt;
  return *home / ".velmora" / "agent.json";
}

bool app_running_in_other_session_of(const LoginSessionSource& source,
                                     const std::filesystem::path& identity_path,
                                     std::uint32_t session_id) {
  // Candidates: other sessions that are active.
  std::vector<std::uint32_t> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(source.run_dir / "sessions", ec), end;
       !ec && it != end; it.increment(ec)) {
    auto id = session_id_from_name(it->path().filename().string());
    if (!id || *id == session_id) continue;
    auto record = read_env_file(it->path());
    if (get(record, "STATE") == "active" || get(record, "ACTIVE") == "1") candidates.push_back(*id);
  }
  if (candidates.empty()) return false;

  auto self = std::filesystem::read_symlink(source.proc_dir / "self" / "exe", ec);
  const std::string own_name = ec ? std::string() : self.filename().string();
  std::vector<std::uint32_t> found;
  for (std::filesystem::directory_iterator it(source.proc_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(it->path() / "exe", link_ec).filename().string();
    if (link_ec || (exe != "velmora" && exe != own_name)) continue;
    if (auto s = process_session(it->path())) found.push_back(*s);
  }

  const auto target = identity_source(identity_path).lexically_normal();
  for (auto s : found) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) continue;
    auto record = session_record(s, source);
    if (!user_of(record) || locked_of(s, record, source)) continue;
    auto path = session_identity_path(s, source);
    if (path && path->lexically_normal() == target) return true;
  }
  return false;
}

bool app_running_in_other_session(const std::filesystem::path& identity_path,
                                  std::uint32_t session_id) {
  return app_running_in_other_session_of(LoginSessionSource{}, identity_path, session_id);
}

std::filesystem::path runtime_folder() {
  if (const char* dir = std::getenv("VELMORA_SAS_RUNTIME_DIR"); dir && *dir) return dir;
  return "/run/velmora";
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
  // Nobody else may open it, so nobody else can hold a lock on it; the probe needs no access.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno).context("create marker"));
  if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err).context("create marker"));
  }
  return ConsoleAgentMarker(fd, std::move(path));
}

void close_console_agent_marker(ConsoleAgentMarker marker) {
  marker.close();
}

bool exclusive_flock_listed(std::string_view proc_locks, dev_t dev, ino_t ino) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953494 0 EOF"; waiters' lines start with " ->".
  const std::string file =
      fmt::format("{:02x}:{:02x}:{}", major(dev), minor(dev), static_cast<std::uint64_t>(ino));
  while (!proc_locks.empty()) {
    auto line = proc_locks.substr(0, proc_locks.find('\n'));
    proc_locks.remove_prefix(std::min(proc_locks.size(), line.size() + 1));
    std::istringstream words{std::string(line)};
    std::string id, kind, mode, access, pid, where;
    if (!(words >> id >> kind >> mode >> access >> pid >> where)) continue;
    if (id == "->" || kind != "FLOCK" || access != "WRITE") continue;
    if (where == file) return true;
  }
  return false;
}

bool console_agent_marker_exists(const std::filesystem::path& folder, std::string_view device_id) {
  // Read-only for every caller: the file's identity, and the kernel's table of locks.
  auto path = folder / console_agent_marker_name(device_id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == EACCES || errno == EPERM;
  if (!S_ISREG(st.st_mode)) return false;
  auto locks = read_small_file("/proc/locks");
  return locks && exclusive_flock_listed(*locks, st.st_dev, st.st_ino);
}

}  // namespace velmora::platform
