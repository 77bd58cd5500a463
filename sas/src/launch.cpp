/*
 * Starts the login-screen agent for a console session and keeps the record of whose identity it
 * serves when no user is logged in. remember_identity stores a session user's identity path and
 * uid in LastIdentity; launch_console_agent takes the identity of the state's user, or that record
 * when the state names none. It then copies the identity into root's folder, prepares a home and
 * environment for the session's uid, and spawns the agent in its own process group. The child is
 * handed back with a pidfd for poll_child, and its group is entered in a KillJob, whose destructor
 * kills the groups still listed.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "sas/supervisor.hpp"

namespace velmora::sas {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "sas::supervisor";

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Root's folder, made when missing; 0700 unless others must pass through it to a file of theirs.
Status private_folder(const fs::path& dir, mode_t mode = 0700) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  ::chmod(dir.c_str(), mode);
  // lstat looks at the entry itself, so a symbolic link in the folder's place is refused even when
  // it leads to a proper folder.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(platform::os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("{} is not a folder of this user", dir.string());
  return {};
}

// The folder `dir` of `uid` alone: made for it when missing, else it must be one already.
Status home_of(const fs::path& dir, uid_t uid, gid_t gid) {
  // mkdir makes one level only, so the parent must exist. An existing folder is not altered, only
  // checked: mode 0700 passes, while 0750 fails because 0750 & 077 leaves 050.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chown(dir.c_str(), uid, gid) != 0) return std::unexpected(platform::os_error(errno));
  } else if (errno != EEXIST) {
    return std::unexpected(platform::os_error(errno).context(dir.string()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(platform::os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077))
    return fail("{} is not a folder of uid {} alone", dir.string(), uid);
  return {};
}

// A copy of the X authority in root's folder, readable by `uid` alone; none on failure.
std::optional<fs::path> x_authority_for(const std::string& bytes, const fs::path& folder, uid_t uid,
                                        gid_t gid) {
  auto copy = folder / fmt::format("Xauthority-{}", uid);
  if (!platform::write_file_atomic(copy, bytes) || ::chown(copy.c_str(), uid, gid) != 0)
    return std::nullopt;
  return copy;
}

std::string env_entry(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

}  // namespace

// A negative pid signals a whole process group, so processes the agent started within its group
// end with it.
KillJob::~KillJob() {
  for (auto g : groups_)
    ::kill(-g, SIGKILL);
}

void KillJob::add(pid_t group) {
  std::lock_guard lock(m_);
  groups_.insert(group);
}

// Call this once a group has ended: the kernel may reuse its number, and the destructor would then
// signal an unrelated group.
void KillJob::remove(pid_t group) {
  std::lock_guard lock(m_);
  groups_.erase(group);
}

// None means still running, and also that waitid failed. The call reaps the child, so an exit is
// reported once; later calls fail and return none.
std::optional<ChildExit> poll_child(ConsoleAgentChild& child) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.process.get()), &info,
               WEXITED | WNOHANG) != 0)
    return std::nullopt;
  // With WNOHANG, waitid succeeds even when nothing has ended and leaves si_pid at 0, which is how
  // a running child is told apart.
  if (info.si_pid == 0) return std::nullopt;
  ChildExit out;
  if (info.si_code == CLD_EXITED)
    out.code = info.si_status;
  else
    out.signal = info.si_status;
  return out;
}

// Only sends the signal. The ended child stays a zombie until poll_child collects it.
void end_child(ConsoleAgentChild& child) {
  ::kill(-child.pid, SIGKILL);
}

// The original is read under the rule that `owner` owns it, and the agent gets the copy, so later
// changes to the original do not reach a running agent. The copy still belongs to this process's
// user on return; launch_console_agent hands it to the session's uid.
Result<fs::path> copy_checked_identity(const fs::path& identity, uid_t owner,
                                       const fs::path& folder) {
  platform::NamedFileRule rule;
  rule.owners = {owner};
  rule.owners_text = "the session's user";
  auto bytes = platform::read_named_file(identity, rule);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto s = private_folder(folder, 0711); !s) return std::unexpected(s.error());
  auto copy = folder / "identity.json";
  if (auto s = platform::write_file_atomic(copy, *bytes); !s)
    return std::unexpected(std::move(s.error()));
  // The agent compares the identity it serves with the desktop users' by the original path.
  auto source = copy;
  source += ".source";
  if (auto s = platform::write_file_atomic(source, identity.string()); !s)
    return std::unexpected(std::move(s.error()));
  ::chmod(source.c_str(), 0644);
  return copy;
}

// remember_identity and launch_console_agent call these functions without testing them, so an env
// must have them set or pass through here first. The lambdas keep their own copy of env.sessions.
// agent_uid_of may stay empty, as the launch tests it.
LaunchEnv with_defaults(LaunchEnv env) {
  if (!env.identity_path_of)
    env.identity_path_of = [src = env.sessions](std::uint32_t id) {
      return platform::session_identity_path(id, src);
    };
  if (!env.app_elsewhere)
    env.app_elsewhere = [src = env.sessions](const fs::path& p, std::uint32_t id) {
      return platform::app_running_in_other_session_of(src, p, id);
    };
  return env;
}

std::optional<LastIdentity> read_last_identity(const SasPaths& paths) {
  int fd = ::open((paths.state_dir / "LastIdentity").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  platform::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  // One byte more than the 2048 allowed, so an oversized file shows as n = 2049 and is refused
  // instead of being cut short.
  char buf[2049];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0 || n > 2048) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto path = text.substr(0, nl);
  while (!path.empty() && path.back() == '\0')
    path.remove_suffix(1);
  auto owner_text = text.substr(nl + 1);
  while (!owner_text.empty() && (owner_text.back() == '\n' || owner_text.back() == '\0'))
    owner_text.remove_suffix(1);
  uid_t owner = 0;
  // The number must fill the whole second line: "/home/a/id.json\n1000\n" gives that path and uid
  // 1000, while "1000x" stops at the x and the record is refused.
  auto [p, ec] = std::from_chars(owner_text.data(), owner_text.data() + owner_text.size(), owner);
  if (path.empty() || owner_text.empty() || ec != std::errc() ||
      p != owner_text.data() + owner_text.size())
    return std::nullopt;
  return LastIdentity{fs::path(path), owner};
}

// True means the record now holds this session's identity, whether it was written here or already
// matched. The owner is the uid of the session's user, not that of the file; copy_checked_identity
// later demands that the two agree.
bool remember_identity(std::uint32_t session_id, const LaunchEnv& env) {
  auto path = env.identity_path_of(session_id);
  if (!path || !regular_file(*path)) return false;
  auto user = platform::session_user_name(session_id, env.sessions);
  if (!user) return false;
  auto owner = platform::user_uid(*user);
  if (!owner) return false;
  if (auto last = read_last_identity(env.paths);
      last && last->path == *path && last->owner == *owner)
    return true;
  // The record separates path and uid by the first LF, so a path containing one would be read back
  // wrongly.
  if (path->native().find('\n') != std::string::npos) return false;
  // Others pass through it to the login-screen agent's folder.
  if (!private_folder(env.paths.state_dir, 0711)) return false;
  if (!platform::write_file_atomic(env.paths.state_dir / "LastIdentity",
                                   fmt::format("{}\n{}\n", path->string(), *owner)))
    return false;
  log::info(log::kTargetLocal, "login-screen identity is now {}", path->string());
  return true;
}

LaunchOutcome launch_console_agent(const platform::ConsoleState& state,
                                   const std::shared_ptr<KillJob>& job, const LaunchEnv& env) {
  // 1-3: whose identity, and whether it may be served here.
  std::optional<fs::path> identity;
  std::optional<uid_t> owner;
  if (state.user) {
    identity = env.identity_path_of(state.session_id);
    owner = platform::user_uid(*state.user);
  } else if (auto last = read_last_identity(env.paths)) {
    identity = last->path;
    owner = last->owner;
  }
  // Having nothing to serve is an ordinary state, for example before any identity was remembered,
  // so it gives NotStarted and not an error.
  if (!identity || !owner || !regular_file(*identity)) return NotStarted{};
  if (env.app_elsewhere(*identity, state.session_id)) return NotStarted{};

  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message()).context("current exe");
  // The agent reads a checked copy and keeps the rights of the session's user only.
  const auto folder = env.paths.console_dir();
  auto copy = copy_checked_identity(*identity, *owner, folder);
  if (!copy) return std::move(copy.error()).context("identity");
  // This uid can differ from `owner`: with no user in the state, the identity belongs to the
  // remembered user while the agent is prepared for the uid of the current session.
  auto uid = env.agent_uid_of ? env.agent_uid_of(state.session_id)
                              : platform::session_uid(state.session_id, env.sessions);
  if (!uid) return Error(fmt::format("cannot tell whose session {} is", state.session_id));
  if (*uid == 0)
    return Refused{fmt::format("session {} is root's, and the agent never runs as root",
                               platform::session_name(state.session_id))};
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* account = nullptr;
  // getpwuid_r returns 0 with a null account when the uid has no entry, so both results are
  // tested.
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &account) != 0 || !account)
    return Error(fmt::format("no account has uid {}", *uid));
  const gid_t gid = account->pw_gid;
  if (::chown(copy->c_str(), *uid, gid) != 0) return platform::os_error(errno).context("identity");
  // One home per uid, such as home-1000, so sessions of different users do not meet in one folder.
  // It must come after copy_checked_identity, which makes the parent.
  const auto home = folder / fmt::format("home-{}", *uid);
  if (auto s = home_of(home, *uid, gid); !s) return std::move(s.error()).context("agent home");
  std::string logs;
  if (const char* dir = std::getenv("VELMORA_LOG_DIR"); dir && *dir) {
    logs = dir;
  } else {
    if (auto s = private_folder(folder / "logs"); !s) return std::move(s.error()).context("logs");
    logs = (folder / "logs").string();
  }

  // XDG_SESSION_ID matters beyond the agent itself: peer_session reads it from the environment of
  // a process this one started when logind has no session for its pid.
  std::vector<std::string> envs = {
      env_entry("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
      env_entry("HOME", home.string()), env_entry("LANG", "C.UTF-8"),
      env_entry("XDG_SESSION_ID", platform::session_name(state.session_id)),
      // Where the agent's marker goes, for every user's agent to see.
      env_entry("VELMORA_SAS_RUNTIME_DIR", env.paths.runtime_dir.string()),
      env_entry("VELMORA_LOG_DIR", logs)};
  // A session without a display gets neither variable. If the X authority cannot be read or
  // copied, the launch goes on without XAUTHORITY.
  if (auto display = platform::session_display(state.session_id, env.sessions)) {
    envs.push_back(env_entry("DISPLAY", *display));
    if (auto authority = platform::session_x_authority(state.session_id, *uid, env.sessions))
      if (auto mine = x_authority_for(*authority, folder, *uid, gid))
        envs.push_back(env_entry("XAUTHORITY", mine->string()));
  }

  std::vector<std::string> args = {exe.string(), "--console-agent", "--identity-from",
                                   copy->string()};
  platform::SpawnRequest spawn;
  spawn.argv = std::move(args);
  spawn.program = env.program;
  spawn.env = std::move(envs);
  // With its own group the child's pid is also the group's id, which the kill(-pid) calls and
  // KillJob rely on.
  spawn.group = platform::SpawnRequest::Group::Own;
  if (exe.has_parent_path()) spawn.dir = exe.parent_path();
  auto spawned = platform::spawn_process(spawn);
  if (!spawned) return std::move(spawned.error()).context("create process");
  const pid_t pid = *spawned;

  ConsoleAgentChild child;
  child.started = env.clock->now();
  child.pid = pid;
  child.session = state.session_id;
  // The child has not been reaped yet, so pid still names it here. From now on the pidfd keeps
  // naming this process even if the number is reused.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // errno is saved first because kill and waitpid may overwrite it. The child is ended and
    // reaped here, since the caller gets no handle to do so.
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return platform::os_error(e).context("create process: pidfd");
  }
  child.process = platform::Fd(pidfd);
  if (job) job->add(pid);
  return child;
}

}  // namespace velmora::sas
