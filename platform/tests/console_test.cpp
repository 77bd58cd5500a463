#include "platform/console.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fstream>
#include <random>

#include "platform/testing/files.hpp"
#include "platform/testing/fork.hpp"

namespace velmora::platform {
namespace {

using velmora::testing::TempDir;

TEST(ConsoleMarker, NameKeepsTheFirst32LettersAndDigits) {
  EXPECT_EQ(console_agent_marker_name("ab-cd_ef/../0123456789012345678901234567890123"),
            "VelmoraConsoleAgent-abcdef01234567890123456789012345");
  EXPECT_EQ(console_agent_marker_name(""), "VelmoraConsoleAgent-");
}

TEST(ConsoleMarker, ExistsExactlyWhileHeld) {
  TempDir dir;
  auto folder = dir.path() / "run";
  EXPECT_FALSE(console_agent_marker_exists(folder, "dev1"));
  {
    auto marker = create_console_agent_marker(folder, "dev1");
    ASSERT_TRUE(marker) << fmt::format("{:#}", marker.error());
    EXPECT_TRUE(marker->held());
    EXPECT_TRUE(console_agent_marker_exists(folder, "dev1"));
    EXPECT_FALSE(console_agent_marker_exists(folder, "dev2"));
    auto second = create_console_agent_marker(folder, "dev1");
    ASSERT_FALSE(second);
    EXPECT_TRUE(fmt::format("{:#}", second.error()).starts_with("create marker: "));
    close_console_agent_marker(std::move(*marker));
  }
  // The file is left behind unlocked, which is no marker.
  EXPECT_TRUE(std::filesystem::exists(folder / "VelmoraConsoleAgent-dev1"));
  EXPECT_FALSE(console_agent_marker_exists(folder, "dev1"));
  auto again = create_console_agent_marker(folder, "dev1");
  ASSERT_TRUE(again) << fmt::format("{:#}", again.error());
}

// Runs `probe` in a forked child as the user "nobody"; its answer is the exit code.
int as_nobody(const std::function<bool()>& probe) {
  return velmora::testing::exit_code_as(65534, [&] { return probe() ? 1 : 0; });
}

TEST(ConsoleMarker, OneFolderForRootAndUsers) {
  ::unsetenv("VELMORA_SAS_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent/user", 1);
  EXPECT_EQ(runtime_folder(), "/run/velmora");
  EXPECT_EQ(as_nobody([] { return runtime_folder() == "/run/velmora"; }), 1);
  ::setenv("VELMORA_SAS_RUNTIME_DIR", "/nonexistent/sas", 1);
  EXPECT_EQ(runtime_folder(), "/nonexistent/sas");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/sas"));
  ::unsetenv("VELMORA_SAS_RUNTIME_DIR");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The login-screen agent (root) holds the marker in the service's folder; another user's
// desktop agent sees it without being able to open the file, let alone lock it.
TEST(ConsoleMarker, AnotherUserProbesRootsMarker) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  auto folder = dir.path() / "run";
  auto probe = [&] { return console_agent_marker_exists(folder, "dev1"); };
  EXPECT_EQ(as_nobody(probe), 0);  // no folder: no marker, and none made
  EXPECT_FALSE(std::filesystem::exists(folder));
  auto marker = create_console_agent_marker(folder, "dev1");
  ASSERT_TRUE(marker) << fmt::format("{:#}", marker.error());
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "VelmoraConsoleAgent-dev1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(as_nobody(probe), 1);
  EXPECT_EQ(as_nobody([&] {
              int fd = ::open((folder / "VelmoraConsoleAgent-dev1").c_str(), O_RDONLY);
              return fd < 0 && errno == EACCES;
            }),
            1);
  // The probes took no lock: the holder's file can be locked again at once after it closes.
  close_console_agent_marker(std::move(*marker));
  EXPECT_EQ(as_nobody(probe), 0);
  auto again = create_console_agent_marker(folder, "dev1");
  ASSERT_TRUE(again) << fmt::format("{:#}", again.error());
  // A folder the user may not search counts as held.
  std::filesystem::permissions(folder, std::filesystem::perms(0700));
  EXPECT_EQ(as_nobody([&] { return console_agent_marker_exists(folder, "dev2"); }), 1);
}

TEST(ConsoleMarker, ReadsTheKernelsLockTable) {
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 77 fe:00:42 0 EOF\n"
      "2: FLOCK  ADVISORY  READ 78 fe:00:43 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 79 00:1a:44 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 80 fe:00:45 0 EOF\n";
  EXPECT_FALSE(exclusive_flock_listed(table, makedev(0xfe, 0), 42));  // a record lock
  EXPECT_FALSE(exclusive_flock_listed(table, makedev(0xfe, 0), 43));  // shared
  EXPECT_TRUE(exclusive_flock_listed(table, makedev(0, 0x1a), 44));
  EXPECT_FALSE(exclusive_flock_listed(table, makedev(0, 0x1b), 44));  // another device
  EXPECT_FALSE(exclusive_flock_listed(table, makedev(0xfe, 0), 45));  // only waiting
  EXPECT_FALSE(exclusive_flock_listed("", makedev(0xfe, 0), 42));
}

// A child keeps only the rights of "nobody" and waits; its credentials are read from the kernel.
TEST(Credentials, KeepOnlyTheRightsOfTheUser) {
  std::string status;
  {
    velmora::testing::HeldChild child([] { return keep_only_rights_of(65534) ? 'y' : 'n'; });
    ASSERT_NE(child.answer(), -1);
    EXPECT_EQ(child.answer(), 'y');
    status = velmora::testing::read_file("/proc/" + std::to_string(child.pid()) + "/status");
  }
  auto field = [&](const std::string& name) {
    auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return std::string("<none>");
    auto start = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(start, status.find('\n', start) - start);
  };
  EXPECT_EQ(field("Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(field("Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(field("Groups"), "65534 ") << status;
  EXPECT_EQ(field("CapEff"), "0000000000000000");
  EXPECT_EQ(field("CapPrm"), "0000000000000000");
  EXPECT_EQ(field("CapAmb"), "0000000000000000");
  EXPECT_EQ(field("NoNewPrivs"), "1");
  EXPECT_FALSE(keep_only_rights_of(4000000000u));  // no such account
}

TEST(ConsoleMarker, UnusableFolderFails) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto marker = create_console_agent_marker(dir.path() / "file" / "run", "dev1");
  ASSERT_FALSE(marker);
  EXPECT_TRUE(fmt::format("{:#}", marker.error()).starts_with("marker security descriptor: "));
}

// No logind here: the records' LOCKED_HINT decides.
LoginSessionSource fixture(const std::filesystem::path& root) {
  return {
      .run_dir = root / "run", .proc_dir = root / "proc", .bus_address = "unix:path=/nonexistent"};
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(ConsoleState, ReadsLogindRecords) {
  TempDir dir;
  auto src = fixture(dir.path());
  EXPECT_FALSE(console_state(src));
  write(src.run_dir / "seats" / "seat0", "# comment\nIS_SEAT0=1\nACTIVE=7\n");
  auto nobody = console_state(src);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->session_id, 7u);
  EXPECT_FALSE(nobody->user);
  EXPECT_FALSE(nobody->locked);
  write(src.run_dir / "sessions" / "7", "CLASS=user\nNAME=alice\nLOCKED_HINT=1\n");
  auto user = console_state(src);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user, "alice");
  EXPECT_TRUE(user->locked);
  // Blanks only are nobody, and nobody is never locked.
  write(src.run_dir / "sessions" / "7", "CLASS=user\nNAME=  \nLOCKED_HINT=1\n");
  EXPECT_FALSE(console_state(src)->user);
  EXPECT_FALSE(console_state(src)->locked);
  // A greeter's session has no audit id and a "c" name; its user is not a signed-in user.
  write(src.run_dir / "seats" / "seat0", "ACTIVE=c1\n");
  write(src.run_dir / "sessions" / "c1", "CLASS=greeter\nNAME=lightdm\nDISPLAY=:0\n");
  auto greeter = console_state(src);
  ASSERT_TRUE(greeter);
  EXPECT_EQ(session_name(greeter->session_id), "c1");
  EXPECT_FALSE(greeter->user);
  EXPECT_EQ(session_display(greeter->session_id, src), ":0");
  write(src.run_dir / "seats" / "seat0", "ACTIVE=\n");
  EXPECT_FALSE(console_state(src));
}

TEST(ConsoleState, XAuthorityOfTheLeaderOrTheXServer) {
  TempDir dir;
  auto src = fixture(dir.path());
  auto cookie = dir.path() / "cookie", server_cookie = dir.path() / "server-cookie";
  write(cookie, "c");
  write(server_cookie, "s");
  using namespace std::string_literals;
  write(src.run_dir / "sessions" / "c2", "CLASS=greeter\nLEADER=100\nDISPLAY=:5.0\n");
  write(src.proc_dir / "100" / "environ", "A=1\0XAUTHORITY="s + cookie.string() + "\0B=2\0"s);
  write(src.proc_dir / "net" / "unix",
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 515 /tmp/.X11-unix/X5\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 616 @/tmp/.X11-unix/X6\n");
  write(src.proc_dir / "200" / "cmdline",
        "/usr/lib/xorg/Xorg\0:5\0-seat\0seat0\0-auth\0"s + server_cookie.string() + "\0"s);
  std::filesystem::create_directories(src.proc_dir / "200" / "fd");
  std::filesystem::create_symlink("socket:[515]", src.proc_dir / "200" / "fd" / "4");
  write(src.proc_dir / "300" / "cmdline", "/usr/bin/Xvfb\0:6\0-auth\0"s + cookie.string() + "\0"s);
  std::filesystem::create_directories(src.proc_dir / "300" / "fd");
  std::filesystem::create_symlink("socket:[616]", src.proc_dir / "300" / "fd" / "4");
  const auto greeter = 0x80000002u;
  EXPECT_EQ(session_x_authority(greeter, 117, src), "c");
  // The leader's variable names no file: the X server of the display tells.
  write(src.proc_dir / "100" / "environ", "XAUTHORITY="s + (dir.path() / "gone").string());
  EXPECT_EQ(session_x_authority(greeter, 117, src), "s");
  std::filesystem::remove(src.proc_dir / "100" / "environ");
  EXPECT_EQ(session_x_authority(greeter, 117, src), "s");
  // Another user's leader names no file of root's.
  write(src.proc_dir / "100" / "environ", "XAUTHORITY="s + cookie.string());
  ASSERT_EQ(::chown((src.proc_dir / "100").c_str(), 1000, 1000), 0);
  EXPECT_EQ(session_x_authority(greeter, 117, src), "s");
  // A process that names the display without listening on its socket is no X server.
  std::filesystem::remove(src.proc_dir / "200" / "fd" / "4");
  EXPECT_EQ(session_x_authority(greeter, 117, src), std::nullopt);
  std::filesystem::create_symlink("socket:[616]", src.proc_dir / "200" / "fd" / "4");
  EXPECT_EQ(session_x_authority(greeter, 117, src), std::nullopt);
  EXPECT_EQ(session_x_authority(9, 117, src), std::nullopt);
}

TEST(ConsoleState, SessionUid) {
  TempDir dir;
  auto src = fixture(dir.path());
  write(src.run_dir / "sessions" / "c1", "CLASS=greeter\nUID=117\n");
  write(src.run_dir / "sessions" / "2", "CLASS=user\nUID=x\n");
  EXPECT_EQ(session_uid(0x80000001u, src), 117u);
  EXPECT_EQ(session_uid(2, src), std::nullopt);
  EXPECT_EQ(session_uid(3, src), std::nullopt);
}

TEST(ConsoleState, SessionNamesAndIds) {
  for (std::string name : {"1", "3", "c1", "c42", "2147483647"})
    EXPECT_EQ(session_name(*session_id_from_name(name)), name) << name;
  for (std::string name : {"", "c", "x1", "-1", "c-1", "1a", "2147483648", "c2147483648"})
    EXPECT_FALSE(session_id_from_name(name)) << name;
  EXPECT_NE(*session_id_from_name("c1"), *session_id_from_name("1"));
}

TEST(ConsoleState, ProcessSessionFromCgroup) {
  TempDir dir;
  write(dir.path() / "a" / "cgroup", "0::/user.slice/user-1000.slice/session-3.scope\n");
  write(dir.path() / "b" / "cgroup", "0::/system.slice/velmora-sas.service\n");
  write(dir.path() / "c" / "cgroup", "0::/user.slice/user-113.slice/session-c2.scope\n");
  EXPECT_EQ(process_session(dir.path() / "a"), 3u);
  EXPECT_FALSE(process_session(dir.path() / "b"));
  EXPECT_EQ(process_session(dir.path() / "c"), *session_id_from_name("c2"));
  EXPECT_FALSE(process_session(dir.path() / "missing"));
}

class OtherSession : public ::testing::Test {
 protected:
  OtherSession() : src_(fixture(dir_.path())) {
    std::filesystem::create_directories(src_.proc_dir / "self");
    std::filesystem::create_symlink("/usr/bin/velmora", src_.proc_dir / "self" / "exe");
    session("1", "CLASS=user\nNAME=root\nSTATE=active\n");
    session("2", "CLASS=user\nNAME=root\nSTATE=active\n");
  }
  void session(const std::string& name, const std::string& record) {
    write(src_.run_dir / "sessions" / name, record);
  }
  void process(int pid, const std::string& exe, const std::string& session) {
    auto d = src_.proc_dir / std::to_string(pid);
    std::filesystem::create_directories(d);
    std::filesystem::create_symlink(exe, d / "exe");
    write(d / "cgroup", "0::/user.slice/user-0.slice/session-" + session + ".scope\n");
  }
  bool elsewhere(const std::string& identity, std::uint32_t session) {
    return app_running_in_other_session_of(src_, identity, session);
  }

  TempDir dir_;
  LoginSessionSource src_;
  const std::string identity_ = "/root/.velmora/agent.json";
};

TEST_F(OtherSession, CountsOnlyTheSameIdentityInAnActiveUnlockedOtherSession) {
  EXPECT_FALSE(elsewhere(identity_, 1));  // no app anywhere
  process(100, "/usr/bin/velmora", "2");
  EXPECT_TRUE(elsewhere(identity_, 1));
  EXPECT_FALSE(elsewhere("/root/.velmora/Agent.json", 1));  // case matters
  EXPECT_FALSE(elsewhere("/home/alice/.velmora/agent.json", 1));
  EXPECT_FALSE(elsewhere(identity_, 2));  // its own session
  session("2", "CLASS=user\nNAME=root\nSTATE=active\nLOCKED_HINT=1\n");
  EXPECT_FALSE(elsewhere(identity_, 1));  // locked
  session("2", "CLASS=user\nNAME=root\nSTATE=online\n");
  EXPECT_FALSE(elsewhere(identity_, 1));  // not active
  session("2", "CLASS=greeter\nNAME=root\nSTATE=active\n");
  EXPECT_FALSE(elsewhere(identity_, 1));  // nobody signed in
}

TEST_F(OtherSession, ACheckedCopyStandsForItsSource) {
  process(100, "/usr/bin/velmora", "2");
  auto copy = dir_.path() / "console" / "identity.json";
  write(copy, "{}");
  EXPECT_FALSE(elsewhere(copy.string(), 1));
  write(dir_.path() / "console" / "identity.json.source", identity_);
  EXPECT_EQ(identity_source(copy), identity_);
  EXPECT_TRUE(elsewhere(copy.string(), 1));
  // Only a root-owned note that nobody else may change counts.
  std::filesystem::permissions(dir_.path() / "console" / "identity.json.source",
                               std::filesystem::perms::all);
  EXPECT_EQ(identity_source(copy), copy);
}

TEST_F(OtherSession, CountsOnlyThisProgram) {
  process(100, "/usr/bin/bash", "2");
  process(101, "/usr/bin/VELMORA", "2");
  EXPECT_FALSE(elsewhere(identity_, 1));
  process(102, "/opt/velmora/velmora", "2");
  EXPECT_TRUE(elsewhere(identity_, 1));
}

}  // namespace
}  // namespace velmora::platform
