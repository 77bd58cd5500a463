/*
 * Covers the programs a user has put on the watch list: the rules for launch paths and list
 * entries, the running state, and starting or stopping a program on request. The fixture runs real
 * processes, copies of sleep under a name unique to the test process, and control_program acts on
 * them. Its result is a short word such as "stopped" or "busy", which the tests compare. Several
 * tests go on to check the processes themselves, since the word alone does not show what became of
 * them.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/device/programs.hpp"
#include "platform/testing/files.hpp"

namespace velmora::device {
namespace {

namespace fs = std::filesystem;
using state::WatchProgram;

// None of these waits is longer than 1.5 s, which keeps the tests quick while giving real
// processes time to react.
const ProgramTimings kQuick{std::chrono::milliseconds(50), std::chrono::milliseconds(700),
                            std::chrono::milliseconds(700), std::chrono::milliseconds(1500)};

TEST(WatchedPrograms, LaunchPathRules) {
  struct Case {
    std::string path;
    std::optional<std::string> fault;
  };
  // The slash and 1024 letters make 1025 characters, one over the limit.
  const std::string too_long = "/" + std::string(1024, 'a');
  // The order of the rules shows in the answers: blanks alone count as an empty path, and a
  // trailing newline counts as a space at the end, not as a character that cannot be used.
  for (const auto& c : std::initializer_list<Case>{
           {"", "launch path is empty"},
           {"   ", "launch path is empty"},
           {" /opt/pos/pos", "launch path has spaces at its start or end"},
           {"/opt/pos/pos\n", "launch path has spaces at its start or end"},
           {"/opt/pos/p\x01os", "launch path has characters that cannot be used"},
           {"/opt/\"pos\"", "launch path has characters that cannot be used"},
           {too_long, "launch path is longer than 1024 characters"},
           {"pos", "launch path must be a full path such as /opt/pos/pos"},
           {"C:\\POS\\pos.exe", "launch path must be a full path such as /opt/pos/pos"},
           {"/opt/pos/", "launch path must name a program, a .sh script or a .desktop file"},
           {"/opt/pos/..", "launch path must name a program, a .sh script or a .desktop file"},
           {"/opt/a b/pos", std::nullopt},
           {"/opt/pos/start.SH", std::nullopt},
           {"/usr/share/applications/pos.desktop", std::nullopt},
       }) {
    EXPECT_EQ(check_launch_path(c.path), c.fault) << c.path;
  }
  // The extension is compared without regard to case. A leading dot does not start an extension,
  // so ".pos" is a program, as is a file with an unknown one.
  EXPECT_EQ(launch_kind("/opt/pos/start.SH"), LaunchKind::Script);
  EXPECT_EQ(launch_kind("/x/pos.desktop"), LaunchKind::DesktopEntry);
  EXPECT_EQ(launch_kind("/x/.pos"), LaunchKind::Program);
  EXPECT_EQ(launch_kind("/x/pos.bin"), LaunchKind::Program);
}

TEST(WatchedPrograms, WatchListRules) {
  using L = std::vector<WatchProgram>;
  struct Case {
    L list;
    std::optional<std::string> fault;
  };
  const WatchProgram a{"POS", "pos", std::nullopt};
  std::string hangul40;
  for (int i = 0; i < 40; ++i)
    hangul40 += "포";
  // Duplicates are found on normalised text: "pos.exe" and "POS " both become "pos" and clash
  // although their labels differ, and the labels "POS" and "pos " clash in the same way.
  for (const auto& c : std::initializer_list<Case>{
           {L{a, {"B", "b", {}}, {"C", "c", {}}, {"D", "d", {}}}, "at most 3 watched programs"},
           {L{{"POS", "  ", {}}}, "watched program needs a process name"},
           {L{{" ", "pos", {}}}, "watched program needs a label"},
           {L{{"POS", "/opt/pos/pos", {}}}, "process name must not be a path"},
           {L{{"POS", "C:\\POS\\pos.exe", {}}}, "process name must not be a path"},
           {L{{"PO\x07S", "pos", {}}}, "watched program has control characters"},
           {L{{"POS", std::string(65, 'p'), {}}}, "process name is longer than 64 characters"},
           {L{{std::string(41, 'l'), "pos", {}}}, "label is longer than 40 characters"},
           // Characters, not bytes: 40 Hangul syllables are 120 bytes.
           {L{{hangul40, "pos", {}}}, std::nullopt},
           {L{{"POS", "pos.exe", {}}, {"Other", "POS ", {}}}, "this program is already watched"},
           {L{a, {"pos ", "kitchen", {}}}, "this label is already used"},
           {L{{"POS", "pos", "pos.sh"}}, "launch path must be a full path such as /opt/pos/pos"},
           {L{a, {"Kitchen", "kds", "/opt/kds/kds"}}, std::nullopt},
       }) {
    EXPECT_EQ(validate_watch_programs(c.list), c.fault);
  }
  EXPECT_EQ(normalize_process_name(" POS.EXE "), "pos");
  // Removing the suffix here would leave an empty name, so it stays.
  EXPECT_EQ(normalize_process_name(".exe"), ".exe");
  // Lower-casing covers letters beyond ASCII too.
  EXPECT_EQ(normalize_process_name("ÄRZTE"), "ärzte");
}

// A copy of sleep under a name longer than the kernel's 15-byte command name, started as a child
// of the test (optionally as another user) and ended with the fixture.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    // "velmora-sleeper-" is already 16 characters, so the kernel's 15-byte command name loses the
    // whole process id. Finding the sleeper by its full name needs another source than that.
    sleeper_ = dir_.path() / kName;
    fs::copy_file("/bin/sleep", sleeper_);
    // A sleeper may run as another user, who must be able to reach the copied file to execute it.
    fs::permissions(dir_.path(), fs::perms::all);
  }
  void TearDown() override {
    // SIGKILL, because a sleeper may have been told to ignore SIGTERM; waitpid then collects the
    // child.
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  pid_t run_sleeper(std::optional<uid_t> as = std::nullopt, bool ignore_term = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // An ignored signal stays ignored across exec, so the sleep program itself will not react to
      // SIGTERM.
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      // The group is changed first, because after setuid the process no longer has the right to do
      // so. The child leaves with _exit so that it does not run the test program's exit handlers.
      if (as && (::setgid(*as) != 0 || ::setuid(*as) != 0)) ::_exit(9);
      ::execl(sleeper_.c_str(), sleeper_.c_str(), "60", nullptr);
      ::_exit(8);
    }
    children_.push_back(pid);
    // fork returns before the child has executed the copy, so this waits up to two seconds for the
    // name to show up. An unknown result also keeps it waiting.
    for (int i = 0; i < 200 && is_program_running(kName) != true; ++i)
      ::usleep(10000);
    return pid;
  }
  bool alive(pid_t pid) {
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended. If it has ended, this call also
    // reaps it.
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  ProgramControl request(bool stop, std::optional<std::string> launch = std::nullopt) {
    // A request that passes the early checks: remote control is on, the login screen is not
    // showing, and index 1 together with the label "POS" points at the second entry.
    return {
        {{"Till", "other", {}}, {"POS", std::string(kName), launch}}, true, false, 1, "POS", stop};
  }

  // Unique per process: test cases run side by side.
  const std::string kName = "velmora-sleeper-" + std::to_string(::getpid());
  testing::TempDir dir_;
  fs::path sleeper_;
  std::vector<pid_t> children_;
};

TEST_F(Programs, StatusesFollowTheProcessList) {
  std::vector<WatchProgram> list{{" POS ", kName, "/opt/pos/pos"},
                                 {"Kitchen", "velmora-not-running", {}},
                                 {"Third", "velmora-other", {}}};
  auto before = program_statuses(list);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 3u);
  // The label comes back trimmed. The last flag says whether a launch path is set, so it holds
  // while the program is not running.
  EXPECT_EQ((*before)[0], (protocol::ProgramStatus{"POS", false, true}));
  run_sleeper();
  auto after = program_statuses(list);
  EXPECT_EQ((*after)[0], (protocol::ProgramStatus{"POS", true, true}));
  EXPECT_EQ((*after)[1], (protocol::ProgramStatus{"Kitchen", false, false}));
  // An empty watch list gives an empty result, not a missing one.
  EXPECT_TRUE(program_statuses({})->empty());
}

TEST_F(Programs, RequestsThatAreRefusedBeforeAnyAction) {
  // Each step spoils one field of a request that is otherwise good. No sleeper runs here, so the
  // unspoiled stop further down ends in "not_running".
  auto r = request(true);
  r.login_screen_mode = true;
  EXPECT_EQ(control_program(r, kQuick), "locked");
  r = request(true);
  r.remote_programs = false;
  EXPECT_EQ(control_program(r, kQuick), "disabled");
  // The list has two entries, so 2 is the first index past its end.
  for (std::uint32_t index : {2u, 3u}) {
    r = request(true);
    r.index = index;
    EXPECT_EQ(control_program(r, kQuick), "unknown_program");
  }
  r = request(true);
  // A valid index is not enough; the label must match the entry found there.
  r.label = "POS2";
  EXPECT_EQ(control_program(r, kQuick), "unknown_program");
  r = request(true);
  // The asterisk is not used as a pattern: the entry is refused as unknown instead of being
  // searched for.
  r.programs[1].process_name = "velmora-sleeper-*";
  EXPECT_EQ(control_program(r, kQuick), "unknown_program");
  // The agent never stops itself.
  r = request(true);
  // Takes the file name of the running test binary, so the request is aimed at the process that
  // makes it.
  r.programs[1].process_name = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(control_program(r, kQuick), "failed");
  EXPECT_EQ(control_program(request(true), kQuick), "not_running");
  EXPECT_EQ(control_program(request(false), kQuick), "no_launch_path");
  EXPECT_EQ(control_program(request(false, (dir_.path() / "missing.sh").string()), kQuick),
            "not_found");
}

TEST_F(Programs, StopIsPoliteThenForcedAndLeavesOtherUsersAlone) {
  pid_t polite = run_sleeper();
  EXPECT_EQ(control_program(request(true), kQuick), "stopped");
  ::usleep(20000);
  EXPECT_FALSE(alive(polite));

  pid_t stubborn = run_sleeper(std::nullopt, true);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(control_program(request(true), kQuick), "stopped");
  // Having lasted at least polite_wait shows that the program was given its chance to end before
  // it was forced.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kQuick.polite_wait);
  EXPECT_FALSE(alive(stubborn));

  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root";
  // Root may signal any process, so the sleeper's survival shows that its owner is checked, not
  // that the kernel refused the signal.
  pid_t foreign = run_sleeper(65534);
  EXPECT_EQ(control_program(request(true), kQuick), "failed");
  EXPECT_TRUE(alive(foreign));
}

TEST_F(Programs, StartRunsTheProgramInItsFolderWithoutTheAgentsSecrets) {
  const auto script = dir_.path() / "start pos.sh";
  const auto seen = dir_.path() / "seen.txt";
  // The script records its folder and environment, then exec turns the shell into the sleeper, so
  // the watched name appears in the process list.
  testing::write_file(script, "pwd > '" + seen.string() + "'\nenv >> '" + seen.string() +
                                  "'\nexec '" + sleeper_.string() + "' 60\n");
  ::setenv("VELMORA_ACCESS_TOKEN", "secret-token", 1);
  ::setenv("VELMORA_TEST_MARK", "kept", 1);
  EXPECT_EQ(control_program(request(false, script.string()), kQuick), "started");
  ::unsetenv("VELMORA_ACCESS_TOKEN");
  EXPECT_EQ(is_program_running(kName), true);
  // The file is complete by now: the script writes it before exec, and the sleeper has just been
  // seen running.
  auto text = testing::read_file(seen);
  // The first line is the output of pwd, which must be the folder of the script.
  EXPECT_EQ(text.substr(0, text.find('\n')), dir_.path().string());
  EXPECT_NE(text.find("VELMORA_TEST_MARK=kept"), std::string::npos);
  // The token was set in this process when the script started, so its absence means it was taken
  // out, while the ordinary variable above was passed on.
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(control_program(request(false, script.string()), kQuick), "already_running");

  // Ended programs are reaped: no zombie child is left behind.
  EXPECT_EQ(control_program(request(true), kQuick), "stopped");
  ::usleep(100000);
  int zombies = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state, ppid;
    // The first four fields of stat are process id, name, state and parent id. Entries of /proc
    // without such a file fail the extraction and are skipped; Z marks a child that has ended but
    // has not been collected.
    if (stat >> pid >> comm >> state >> ppid && ppid == std::to_string(::getpid()) && state == "Z")
      ++zombies;
  }
  EXPECT_EQ(zombies, 0);
}

TEST_F(Programs, OneStartOrStopAtATime) {
  // A program that never shows up under its watched name keeps the first start waiting.
  const auto script = dir_.path() / "slow.sh";
  // The process shows up as "sleep" and not under kName, so the start waits its full time and then
  // still reports "started".
  testing::write_file(script, "exec sleep 5\n");
  auto first = std::async(std::launch::async,
                          [&] { return control_program(request(false, script.string()), kQuick); });
  // Long enough for the first request to be under way, and well short of its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(control_program(request(true), kQuick), "busy");
  EXPECT_EQ(first.get(), "started");
  // Once the first request has returned, the next is let through and finds nothing running under
  // the watched name.
  EXPECT_EQ(control_program(request(true), kQuick), "not_running");
}

}  // namespace
}  // namespace velmora::device
