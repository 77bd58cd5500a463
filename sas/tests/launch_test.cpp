/*
 * Exercises how a session user's identity file is checked, copied and remembered, and how an agent
 * process is then started with it. The base fixture builds a home, state and run folder under a
 * temporary directory and points a LaunchEnv at them; tests steer a launch by changing fixture
 * members that the environment's callbacks read at call time. The derived fixture adds a fake
 * process table and a script that stands in for the agent and writes down its environment. The
 * tests rely on running as root, since they change file owners and take other user ids. A started
 * child is polled until it has ended, and only then taken out of its KillJob.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include <boost/asio/local/stream_protocol.hpp>

#include "platform/testing/fork.hpp"
#include "platform/testing/holdings.hpp"
#include "sas/supervisor.hpp"
#include "sas/tests/fixture.hpp"

namespace velmora::sas {
namespace {

namespace fs = std::filesystem;
using testing::LogRecorder;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Session 5 is the one session with a file, and its user is root, so the files the test writes as
// root have the right owner. Session 6 has none and serves as "nobody signed in".
class Identity : public ::testing::Test {
 protected:
  Identity() {
    LogRecorder::get().take();
    write_file(home_ / ".velmora" / "agent.json", "{\"device_id\":\"d\"}");
    ::chmod(identity().c_str(), 0600);
    env_.paths.state_dir = dir_.path() / "state";
    env_.sessions.run_dir = dir_.path() / "run";
    // No bus answers here, so what is known of a session comes from the files under run_dir. A
    // test that needs logind puts a mock's address in its place.
    env_.sessions.bus_address = "unix:path=/nonexistent";
    // Both callbacks capture `this` and read the member when called, so a test can change the
    // answer after the environment is built. The uid they are asked about makes no difference.
    env_.identity_path_of = [this](std::uint32_t) { return std::optional(identity_of_session_); };
    env_.app_elsewhere = [this](const fs::path&, std::uint32_t) { return elsewhere_; };
    write_file(env_.sessions.run_dir / "sessions" / "5", "CLASS=user\nNAME=root\n");
  }
  fs::path identity() const { return home_ / ".velmora" / "agent.json"; }

  // The order of these members matters: home_ is built from dir_, and identity_of_session_ from
  // home_ through identity(). Moving one above what it uses would read an object not yet
  // constructed.
  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path identity_of_session_ = identity();
  bool elsewhere_ = false;
  LaunchEnv env_;
};

TEST_F(Identity, CopiedOnlyWhenSafe) {
  auto folder = dir_.path() / "copy";
  // The second argument is the uid that must own the file. It was written by root, so 0 is
  // accepted here and 1000 is refused below.
  auto copy = copy_checked_identity(identity(), 0, folder);
  ASSERT_TRUE(copy) << copy.error().full();
  EXPECT_EQ(read_file(*copy), "{\"device_id\":\"d\"}");
  EXPECT_EQ(platform::identity_source(*copy), identity());
  struct stat st {};
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0711u);  // others pass through to the copy handed to them
  ::stat(copy->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(copy_checked_identity(identity(), 1000, folder)
                  .error()
                  .full()
                  .ends_with("is not owned by the session's user"));
  ::chmod(identity().c_str(), 0620);
  // Mode 0620 adds only write permission for the group, and that alone is enough for a refusal;
  // the owner is still right.
  EXPECT_TRUE(copy_checked_identity(identity(), 0, folder)
                  .error()
                  .full()
                  .ends_with("may be changed by other users"));
  ::chmod(identity().c_str(), 0600);
  // A link anywhere on the way, in the folder or as the file.
  fs::create_directory_symlink(home_ / ".velmora", dir_.path() / "linked");
  // The file reached is the good one, owned by root with mode 0600, so the link in the path is the
  // only thing left to refuse.
  EXPECT_TRUE(copy_checked_identity(dir_.path() / "linked" / "agent.json", 0, folder)
                  .error()
                  .full()
                  .ends_with("passes a symbolic link"));
  fs::create_symlink(identity(), home_ / "file-link.json");
  EXPECT_TRUE(copy_checked_identity(home_ / "file-link.json", 0, folder)
                  .error()
                  .full()
                  .ends_with("passes a symbolic link"));
  EXPECT_FALSE(copy_checked_identity(home_ / ".velmora", 0, folder));
}

TEST_F(Identity, RememberedOnceAndReadBack) {
  EXPECT_FALSE(read_last_identity(env_.paths));
  EXPECT_TRUE(remember_identity(5, env_));
  auto last = read_last_identity(env_.paths);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->path, identity());
  EXPECT_EQ(last->owner, 0u);
  struct stat st {};
  ::stat((env_.paths.state_dir / "LastIdentity").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Storing the same identity again succeeds but is not announced again: the count below covers
  // both calls and must be 1, not 2.
  EXPECT_TRUE(remember_identity(5, env_));
  auto lines = LogRecorder::get().take();
  int notices = 0;
  for (const auto& l : lines)
    if (l.find("INFO velmora::local: login-screen identity is now " + identity().string()) !=
        std::string::npos)
      ++notices;
  EXPECT_EQ(notices, 1);
  // A missing file, or nobody signed in, is not stored.
  identity_of_session_ = home_ / "missing.json";
  EXPECT_FALSE(remember_identity(5, env_));
  identity_of_session_ = identity();
  EXPECT_FALSE(remember_identity(6, env_));
}

// The file holds the path on its first line and the owner's uid on its second. NUL bytes after the
// path are dropped, so the first form reads back as the plain path.
TEST_F(Identity, LastIdentityFileForms) {
  auto file = env_.paths.state_dir / "LastIdentity";
  // The length 2 is needed: without it the string would be built up to the first NUL and come out
  // empty, and the case would test nothing.
  write_file(file, identity().string() + std::string("\0\0", 2) + "\n0\n");
  ASSERT_TRUE(read_last_identity(env_.paths));
  EXPECT_EQ(read_last_identity(env_.paths)->path, identity());
  // In turn: an empty file, an empty path, no owner line, an owner that is no number, and 3000
  // letters where an absolute path belongs. Each must read as no identity at all.
  for (std::string bad : {std::string(), std::string("\n0\n"), identity().string(),
                          identity().string() + "\nx\n", std::string(3000, 'a') + "\n0\n"}) {
    write_file(file, bad);
    EXPECT_FALSE(read_last_identity(env_.paths)) << bad.substr(0, 40);
  }
}

// Two outcomes are kept apart. Nobody signed in, an identity that is no file, or an app running
// elsewhere gives NotStarted; an identity that exists but fails its checks gives an Error.
TEST_F(Identity, LaunchStartsNothingWithoutAUsableIdentity) {
  auto job = std::make_shared<KillJob>();
  platform::ConsoleState nobody{5, std::nullopt, false};
  EXPECT_TRUE(std::holds_alternative<NotStarted>(launch_console_agent(nobody, job, env_)));
  platform::ConsoleState user{5, "root", true};
  identity_of_session_ = home_ / ".velmora";  // a folder
  EXPECT_TRUE(std::holds_alternative<NotStarted>(launch_console_agent(user, job, env_)));
  identity_of_session_ = identity();
  elsewhere_ = true;
  EXPECT_TRUE(std::holds_alternative<NotStarted>(launch_console_agent(user, job, env_)));
  // Has to be put back before the last case, which would otherwise end as NotStarted and never
  // show the identity's error.
  elsewhere_ = false;
  ::chmod(identity().c_str(), 0666);
  auto r = launch_console_agent(user, job, env_);
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  EXPECT_TRUE(std::get<Error>(r).full().starts_with("identity: "));
}

// The agent is started with the greeter display's X authority as logind's session leader has
// it; a script stands in for the agent and writes down its environment.
TEST_F(Identity, LaunchPassesTheSessionsXAuthority) {
  ::unsetenv("VELMORA_LOG_DIR");
  testing::MockLogind logind(dir_.path());
  env_.sessions.bus_address = logind.address();
  logind.mock("AddSession", "ssusb 5 seat0 0 root true");
  // NAME and UID differ on purpose. The name root lets the root-owned identity pass, while 65534
  // is the uid that the copies made for the agent must belong to and be named after.
  write_file(env_.sessions.run_dir / "sessions" / "5",
             "CLASS=user\nNAME=root\nUID=65534\nDISPLAY=:7\n");
  auto cookie = dir_.path() / "greeter" / "Xauthority";
  write_file(cookie, "cookie");
  // The cookie's path is found only in this process's environment, so it has to stay alive until
  // the launch has read it; 60 seconds leaves ample time.
  testing::Process leader({"/bin/sleep", "60"}, {"XAUTHORITY=" + cookie.string()});
  // The echo runs only if busctl succeeded, so empty output means that the Leader property was not
  // set.
  ASSERT_FALSE(run_command("busctl --address=" + logind.address() +
                           " set-property org.freedesktop.login1 /org/freedesktop/login1/session/5"
                           " org.freedesktop.login1.Session Leader u " +
                           std::to_string(leader.pid()) + " && echo set")
                   .empty());
  auto out = dir_.path() / "agent-env";
  auto script = dir_.path() / "agent.sh";
  // The script writes to a ".part" file and renames it. The rename is atomic, so once the final
  // name exists its content is complete and can be read without a further wait.
  write_file(script, "#!/bin/sh\nenv > " + out.string() + ".part && mv " + out.string() + ".part " +
                         out.string() + "\n");
  ::chmod(script.c_str(), 0755);
  env_.program = script;
  // Uid 65534 must be able to pass through the temporary folder, or the access checks in the
  // forked child below would fail whatever the modes further down.
  fs::permissions(dir_.path(), fs::perms(0755));
  ASSERT_TRUE(remember_identity(5, env_));  // as the supervisor does first
  auto job = std::make_shared<KillJob>();
  auto r = launch_console_agent(platform::ConsoleState{5, "root", true}, job, env_);
  ASSERT_TRUE(std::holds_alternative<ConsoleAgentChild>(r));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(out); }));
  // The leading newline lets the first variable be found like the others. Searching for
  // "\nDISPLAY=" then cannot match the tail of a longer name such as WAYLAND_DISPLAY.
  auto env = "\n" + read_file(out);
  EXPECT_NE(env.find("\nDISPLAY=:7\n"), std::string::npos) << env;
  // What the agent uses once it keeps only the session user's rights is that user's.
  const auto console = env_.paths.console_dir();
  EXPECT_NE(env.find("\nXAUTHORITY=" + (console / "Xauthority-65534").string() + "\n"),
            std::string::npos)
      << env;
  EXPECT_EQ(read_file(console / "Xauthority-65534"), "cookie");
  EXPECT_NE(env.find("\nHOME=" + (console / "home-65534").string() + "\n"), std::string::npos)
      << env;
  EXPECT_NE(env.find("\nVELMORA_LOG_DIR=" + (console / "logs").string() + "\n"), std::string::npos)
      << env;
  EXPECT_NE(env.find("VELMORA_SAS_RUNTIME_DIR="), std::string::npos) << env;
  // What the agent needs under its user's rights belongs to 65534 and is closed to others. The
  // rest stays root's: the folder's 0711 lets that user pass but not list it, and the ".source"
  // file is 0644 because its reader is not its owner.
  struct Case {
    fs::path path;
    uid_t owner;
    unsigned mode;
  } cases[] = {{console, 0, 0711},
               {console / "identity.json", 65534, 0600},
               {console / "identity.json.source", 0, 0644},
               {console / "Xauthority-65534", 65534, 0600},
               {console / "home-65534", 65534, 0700},
               {console / "logs", 0, 0700}};
  for (const auto& c : cases) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in place of a file would show up with
    // its own mode instead of its target's.
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_uid, c.owner) << c.path;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }
  // The uid reaches them: it reads the copies and writes in its home.
  pid_t pid = ::fork();
  // Groups go first, then the gid, then the uid, because a process that has given up uid 0 may no
  // longer change its groups. The exit code names the step that failed: 90 for taking the user, 91
  // for reading, 92 for writing.
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(90);
    for (const char* name : {"identity.json", "identity.json.source", "Xauthority-65534"})
      if (::access((console / name).c_str(), R_OK) != 0) ::_exit(91);
    int fd = ::open((console / "home-65534" / "f").c_str(), O_WRONLY | O_CREAT, 0600);
    ::_exit(fd >= 0 ? 0 : 92);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto& child = std::get<ConsoleAgentChild>(r);
  EXPECT_TRUE(testing::eventually([&] { return poll_child(child).has_value(); }));
  job->remove(child.pid);
}

// A FIFO named as the identity is refused at once; opening it for reading would wait for a writer.
TEST_F(Identity, AFifoIsRefusedWithoutWaiting) {
  auto fifo = home_ / ".velmora" / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs in a child because a blocking open would hang the whole test program. There the alarm
  // ends the child after 10 seconds, which shows as a non-zero signal.
  auto run = velmora::testing::run_forked(dir_.path(), [&] {
    ::alarm(10);
    auto copy = copy_checked_identity(fifo, 0, dir_.path() / "copy");
    return !copy && copy.error().full().ends_with("is not a regular file") ? 0 : 1;
  });
  EXPECT_EQ(run.signal, 0) << "the open waited for a writer";
  EXPECT_EQ(run.code, 0);
}

// The X server of a display is the process listening on its socket, as a fake process table
// shows it: a command line any user can write names no file, and the server's "-auth" file is
// copied only when it belongs to root or to the server's user and nobody else may change it.
class XAuthority : public Identity {
 protected:
  XAuthority() {
    ::unsetenv("VELMORA_LOG_DIR");
    env_.sessions.proc_dir = proc_;
    write_file(env_.sessions.run_dir / "sessions" / "5",
               "CLASS=user\nNAME=root\nUID=65534\nDISPLAY=:7\n");
    // Inode 4242 listens for display 7. 4343 has the same display's path but is a connected
    // socket, not a listening one, and 4444 listens for display 8. Only a holder of 4242 can
    // therefore be the server of ":7".
    write_file(proc_ / "net" / "unix",
               "Num       RefCount Protocol Flags    Type St Inode Path\n"
               "0000000000000000: 00000002 00000000 00010000 0001 01 4242 @/tmp/.X11-unix/X7\n"
               "0000000000000000: 00000003 00000000 00000000 0001 03 4343 /tmp/.X11-unix/X7\n"
               "0000000000000000: 00000002 00000000 00010000 0001 01 4444 /tmp/.X11-unix/X8\n");
    write_file(script_, "#!/bin/sh\nenv > " + out_.string() + ".part && mv " + out_.string() +
                            ".part " + out_.string() + "\n");
    ::chmod(script_.c_str(), 0755);
    env_.program = script_;
    fs::permissions(dir_.path(), fs::perms(0755));
  }

  // A process of the fake table: its owner, command line and sockets.
  void process(int pid, uid_t owner, const std::vector<std::string>& args,
               const std::vector<std::string>& sockets = {}) {
    auto dir = proc_ / std::to_string(pid);
    std::string cmdline;
    // Every argument ends with a NUL, the last one too, as the kernel writes a command line in
    // /proc.
    for (const auto& a : args)
      cmdline += a + std::string(1, '\0');
    write_file(dir / "cmdline", cmdline);
    fs::create_directories(dir / "fd");
    // Descriptors start after the standard three. The links point at nothing that exists; only
    // their "socket:[inode]" text counts.
    int n = 3;
    for (const auto& inode : sockets)
      fs::create_symlink("socket:[" + inode + "]", dir / "fd" / std::to_string(n++));
    // The owner of the process's folder stands for the user it runs as. A failed assertion here
    // leaves only this helper, not the test that called it.
    ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
  }

  // What the started agent found in its environment, and the copy made for it.
  std::pair<std::string, std::optional<std::string>> launched() {
    // The last run's output must go first, or the wait below would end at once and hand back the
    // old environment.
    fs::remove(out_);
    auto job = std::make_shared<KillJob>();
    auto r = launch_console_agent(platform::ConsoleState{5, "root", true}, job, env_);
    EXPECT_TRUE(std::holds_alternative<ConsoleAgentChild>(r));
    // The expectation above does not leave the function, and std::get on the wrong alternative
    // would throw, so a failed launch returns an empty pair.
    if (!std::holds_alternative<ConsoleAgentChild>(r)) return {};
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(out_); }));
    auto& child = std::get<ConsoleAgentChild>(r);
    EXPECT_TRUE(testing::eventually([&] { return poll_child(child).has_value(); }));
    job->remove(child.pid);
    auto copy = env_.paths.console_dir() / "Xauthority-65534";
    std::optional<std::string> copied;
    if (fs::exists(copy)) copied = read_file(copy);
    // Removed so that a case in which nothing is copied cannot find the cookie of the case before
    // it.
    fs::remove(copy);
    return {"\n" + read_file(out_), copied};
  }

  fs::path proc_ = dir_.path() / "proc";
  fs::path script_ = dir_.path() / "agent.sh";
  fs::path out_ = dir_.path() / "agent-env";
};

TEST_F(XAuthority, OnlyTheServerListeningOnTheDisplaysSocketNamesTheFile) {
  auto secret = dir_.path() / "secret";
  write_file(secret, "root's secret");
  ::chmod(secret.c_str(), 0640);
  auto cookie = dir_.path() / "cookie";
  write_file(cookie, "cookie");
  ::chmod(cookie.c_str(), 0600);
  auto theirs = dir_.path() / "theirs";
  write_file(theirs, "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), 1234, 1234), 0);
  auto shared = dir_.path() / "shared";
  write_file(shared, "shared");
  ::chmod(shared.c_str(), 0666);
  auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Leads to the good cookie, so a refusal can only come from the link itself.
  auto link = dir_.path() / "link";
  fs::create_symlink(cookie, link);
  const std::string server = "/usr/lib/xorg/Xorg";
  // A row without `copied` expects neither a copy nor the variable. A server of uid 1000 is
  // refused even with root's good cookie, being neither root nor the session's 65534. The row that
  // passes holds 4343 besides 4242, so one listening socket among several is enough.
  struct Case {
    std::string what;
    uid_t owner;
    std::vector<std::string> args;
    std::vector<std::string> sockets;
    std::optional<std::string> copied;
  } cases[] = {
      // A user's process that only names the display.
      {"impostor", 1000, {"sleep", "1e9", ":7", "-auth", secret.string()}, {}, std::nullopt},
      {"root impostor", 0, {server, ":7", "-auth", secret.string()}, {"4343"}, std::nullopt},
      {"another display's server",
       0,
       {server, ":7", "-auth", cookie.string()},
       {"4444"},
       std::nullopt},
      {"server of another user",
       1000,
       {server, ":7", "-auth", cookie.string()},
       {"4242"},
       std::nullopt},
      {"file of another user", 0, {server, ":7", "-auth", theirs.string()}, {"4242"}, std::nullopt},
      {"file others may change",
       0,
       {server, ":7", "-auth", shared.string()},
       {"4242"},
       std::nullopt},
      {"fifo", 0, {server, ":7", "-auth", fifo.string()}, {"4242"}, std::nullopt},
      {"link", 0, {server, ":7", "-auth", link.string()}, {"4242"}, std::nullopt},
      {"root's server", 0, {server, ":7", "-auth", cookie.string()}, {"4343", "4242"}, "cookie"},
      {"the greeter's rootless server",
       65534,
       {server, ":7", "-auth", theirs.string()},
       {"4242"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this the links of the row before would remain, and creating one under the same
    // number would throw.
    fs::remove_all(proc_ / "300");
    process(300, c.owner, c.args, c.sockets);
    auto [env, copied] = launched();
    EXPECT_EQ(copied, c.copied) << c.what;
    EXPECT_EQ(env.find("\nXAUTHORITY=") != std::string::npos, c.copied.has_value())
        << c.what << env;
  }
  // A rootless server of the agent's own user hands on a file of that user.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::remove_all(proc_ / "300");
  // Differs from the table's last row only in the file's owner, now 65534 instead of 1234, and
  // that turns the refusal into a copy.
  process(300, 65534, {server, ":7", "-auth", theirs.string()}, {"4242"});
  EXPECT_EQ(launched().second, "theirs");
}

// What the started agent holds: no descriptor but its standard three, no blocked signal and no
// ignored one, though the service holds a listening socket and blocks and ignores signals.
TEST_F(XAuthority, TheAgentInheritsNoDescriptorAndNoSignalState) {
  // The exec keeps the pid, so child.pid goes on to name the sleeping process. It stays alive long
  // enough to be looked at, and writes no environment, which is why launched() is not used.
  write_file(script_, "#!/bin/sh\nexec /bin/sleep 60\n");
  runtime::asio::io_context io;
  runtime::asio::local::stream_protocol::acceptor listening(io);
  listening.open();
  listening.bind((dir_.path() / "listening.sock").string());
  listening.listen();
  auto job = std::make_shared<KillJob>();
  // The lambda limits the changed signal state to the launch itself, so the waits that follow do
  // not run under it.
  auto r = [&] {
    velmora::testing::SignalsAsTheAgentHolds signals;
    return launch_console_agent(platform::ConsoleState{5, "root", true}, job, env_);
  }();
  ASSERT_TRUE(std::holds_alternative<ConsoleAgentChild>(r));
  auto& child = std::get<ConsoleAgentChild>(r);
  // Until the exec has happened the pid still runs another program, and what it holds would say
  // nothing about the final one. A link that cannot be read gives an empty name, which simply
  // means another try.
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", ec).filename() ==
           "sleep";
  }));
  auto held = velmora::testing::holdings_of(child.pid);
  EXPECT_EQ(velmora::testing::extra_fds(held), "");
  EXPECT_EQ(held.sig_blk, "0000000000000000");
  EXPECT_EQ(velmora::testing::standard_signals(held.sig_ign), 0u) << held.sig_ign;
  // The sleep would outlast the wait, so it is ended first; the poll then sees it gone before the
  // job lets go of it.
  end_child(child);
  EXPECT_TRUE(testing::eventually([&] { return poll_child(child).has_value(); }));
  job->remove(child.pid);
}

}  // namespace
}  // namespace velmora::sas
