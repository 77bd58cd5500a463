/*
 * Drives the console agent's supervisor through starts, exits, back-off and stop on a clock that
 * moves when a test advances it, while the agent is a real shell script in a temporary directory.
 * The fixture's callbacks feed the supervisor a console state and record launches and finished
 * cycles. A test calls start(), then alternates set_state() or agent_exits() with step(), which
 * returns once the supervisor is idle again. Timings are therefore exact numbers of cycles, and
 * results are read from files the script writes and from log lines gathered by collect().
 */
#include "sas/supervisor.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>

#include "sas/tests/fixture.hpp"

namespace velmora::sas {
namespace {

using namespace std::chrono_literals;
using platform::ConsoleState;
using testing::LogRecorder;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The agent stand-in: notes its pid, arguments and environment, then exits with the code the
// test writes into "exit".
constexpr std::string_view kAgentScript = R"(#!/bin/sh
echo "$@" > "$D/args"
env > "$D/env"
echo $$ > "$D/pid.tmp" && mv "$D/pid.tmp" "$D/pid"
while [ ! -f "$D/exit" ]; do sleep 0.01; done
c=$(cat "$D/exit"); rm -f "$D/exit"; exit $c
)";

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    LogRecorder::get().take();
    auto script = std::string(kAgentScript);
    // The offset 10 is the length of the shebang line with its newline, so D is set before the
    // first command that uses it.
    script.replace(script.find("#!/bin/sh\n") + 10, 0, "D=" + dir_.path().string() + "\n");
    write_file(dir_.path() / "agent.sh", script);
    ::chmod((dir_.path() / "agent.sh").c_str(), 0755);
    write_file(identity_, "{}");
    ::chmod(identity_.c_str(), 0600);
    // The last console user's identity, for a signed-out console.
    write_file(dir_.path() / "state" / "LastIdentity", identity_.string() + "\n0\n");

    launch_.paths.state_dir = dir_.path() / "state";
    launch_.program = dir_.path() / "agent.sh";
    launch_.clock = clock_;
    launch_.identity_path_of = [this](std::uint32_t) { return std::optional(identity_); };
    launch_.app_elsewhere = [](const std::filesystem::path&, std::uint32_t) { return false; };
    launch_.agent_uid_of = [this](std::uint32_t) { return std::optional<uid_t>(agent_uid_); };

    env_.clock = clock_;
    env_.console_state = [this] {
      std::lock_guard lock(m_);
      return state_;
    };
    env_.remember_identity = [](std::uint32_t) { return true; };
    env_.launch = [this](const ConsoleState& s, std::shared_ptr<KillJob> job) -> LaunchOutcome {
      {
        std::lock_guard lock(m_);
        launches_.push_back(clock_->now());
      }
      // A pid file left by the previous agent would make agent_pid() return a process that has
      // already ended.
      std::filesystem::remove(dir_.path() / "pid");
      return launch_console_agent(s, job, launch_);
    };
    env_.idle = [this] { ++idle_; };
  }
  // The callbacks capture this, so the task has to finish before the members are destroyed.
  ~Supervisor() override { stop(); }

  void start() {
    task_ = runtime::asio::co_spawn(rt_.make_strand(),
                                    supervise_console_agent(rt_, stop_.receiver(), env_),
                                    runtime::asio::use_future);
    wait_idle();
  }
  void stop() {
    if (!task_.valid()) return;
    stop_.raise();
    EXPECT_EQ(task_.wait_for(10s), std::future_status::ready);
    // get() rethrows what the task threw and leaves the future invalid, so a second stop() from
    // the destructor returns at once.
    task_.get();
  }
  void wait_idle() {
    ASSERT_TRUE(testing::eventually([&] { return idle_.load() > seen_idle_; }));
    seen_idle_ = idle_.load();
  }
  // One cycle: a second passes and the supervisor runs it to its wait.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Single seconds give the supervisor a cycle for each; one jump of n seconds would hide in
      // which of them something happened.
      clock_->advance(1s);
      wait_idle();
    }
  }
  void set_state(std::optional<ConsoleState> s) {
    std::lock_guard lock(m_);
    state_ = std::move(s);
  }
  std::size_t launches() {
    std::lock_guard lock(m_);
    return launches_.size();
  }
  pid_t agent_pid() {
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir_.path() / "pid"); }));
    // The script renames a finished file into place, and a pid with its newline has at least two
    // characters.
    EXPECT_TRUE(testing::eventually([&] { return read_file(dir_.path() / "pid").size() > 1; }));
    return std::stoi(read_file(dir_.path() / "pid"));
  }
  // Makes the running agent exit with `code` and waits until it has.
  void agent_exits(int code) {
    // Waiting for the pid first ties the code to the agent now running. The script deletes "exit"
    // before it leaves, so its successor does not read it.
    pid_t pid = agent_pid();
    write_file(dir_.path() / "exit", std::to_string(code));
    siginfo_t info{};
    EXPECT_TRUE(testing::eventually([&] {
      info = {};
      // With WNOHANG, waitid returns 0 and leaves si_pid at 0 while the agent runs, hence the pid
      // comparison. WNOWAIT leaves the zombie in place for the supervisor to reap.
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    }));
  }
  // Looks only at lines already gathered, so collect() has to come first.
  int count(std::string_view part) {
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  void collect() {
    auto more = LogRecorder::get().take();
    lines_.insert(lines_.end(), more.begin(), more.end());
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::filesystem::path identity_ = dir_.path() / "home" / "agent.json";
  runtime::Runtime rt_;
  StopSignal stop_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LaunchEnv launch_;
  SupervisorEnv env_;
  // Guards state_ and launches_, which the supervisor's callbacks and the test thread both use. It
  // is not recursive, so it must not be held across step(), launches() or set_state().
  std::mutex m_;
  std::optional<ConsoleState> state_ = ConsoleState{5, "root", true};
  std::vector<Clock::time_point> launches_;
  uid_t agent_uid_ = 65534;  // whose rights the agent keeps
  // Raised by the supervisor's idle callback and compared with seen_idle_, which only the test
  // thread touches.
  std::atomic<int> idle_{0};
  int seen_idle_ = 0;
  std::future<void> task_;
  std::vector<std::string> lines_;
};

TEST_F(Supervisor, FailingAgentBacksOff) {
  start();
  ASSERT_EQ(launches(), 1u);  // at once, in the first cycle
  std::vector<long> gaps;
  for (int round = 0; round < 6; ++round) {
    agent_exits(1);
    step();  // the exit is seen here
    auto seen = clock_->now();
    auto before = launches();
    int waited = 0;
    while (launches() == before && waited < 100) {
      step();
      ++waited;
    }
    // Taken after the round's last step(), because the supervisor's cycle needs the same mutex to
    // read the console state.
    std::lock_guard lock(m_);
    gaps.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(launches_.back() - seen).count());
  }
  // The wait doubles from 4 s up to 32 s; the next doubling would give 64 and is held at 60.
  EXPECT_EQ(gaps, (std::vector<long>{4, 8, 16, 32, 60, 60}));
  // One that ran for a minute before failing is back after 2 s.
  step(60);
  agent_exits(1);
  step();
  auto seen = clock_->now();
  step(2);
  {
    std::lock_guard lock(m_);
    EXPECT_EQ(launches_.back() - seen, 2s);
  }
  collect();
  // One start at once, six after the failing rounds and one after the minute-long run make eight.
  EXPECT_EQ(count("INFO sas::supervisor: console agent started session=5 locked=true"), 8);
  EXPECT_EQ(count("console agent ended session=5 secs=1 code=1"), 6);  // seen a cycle later
  // Sixty steps of running plus the one that notices the exit.
  EXPECT_EQ(count("console agent ended session=5 secs=61 code=1"), 1);
}

TEST_F(Supervisor, LaunchesThisProgramWithACheckedIdentityCopy) {
  start();
  // The script writes its pid last, so args and env are complete once this returns.
  agent_pid();
  auto args = read_file(dir_.path() / "args");
  auto copy = launch_.paths.console_dir() / "identity.json";
  EXPECT_EQ(args, "--console-agent --identity-from " + copy.string() + "\n");
  EXPECT_EQ(read_file(copy), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(launch_.paths.console_dir().c_str(), &st), 0);
  // Others may pass through the directory but not list it, so an agent with another uid can still
  // reach a file by its path.
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  auto env = read_file(dir_.path() / "env");
  EXPECT_NE(env.find("HOME=" + (launch_.paths.console_dir() / "home-65534").string() + "\n"),
            std::string::npos);
  EXPECT_NE(env.find("XDG_SESSION_ID=5\n"), std::string::npos);
  // Its own process group.
  EXPECT_EQ(::getpgid(agent_pid()), agent_pid());
}

TEST_F(Supervisor, ExitCodesZeroAndThree) {
  start();
  agent_exits(0);
  step();
  // The first step notices the exit; this one is 1 s later and still too early.
  step();
  EXPECT_EQ(launches(), 1u);
  step();
  EXPECT_EQ(launches(), 2u);  // 2 s after the exit
  // Code 3 holds starts back while the console stays as it was.
  agent_exits(3);
  step(10);
  EXPECT_EQ(launches(), 2u);
  set_state(ConsoleState{5, std::nullopt, false});  // signed out
  // The changed console state lifts the hold in the next cycle.
  step();
  EXPECT_EQ(launches(), 3u);
  // No start while the console is a signed-in, unlocked user's.
  agent_exits(0);
  set_state(ConsoleState{5, "root", false});
  step(5);
  EXPECT_EQ(launches(), 3u);
  set_state(std::nullopt);  // unknown
  step(3);
  EXPECT_EQ(launches(), 3u);
}

TEST_F(Supervisor, AgentThatDoesNotLeaveIsEndedAfterTheGrace) {
  start();
  pid_t pid = agent_pid();
  set_state(ConsoleState{5, "root", false});  // unlocked
  step(3);
  // Locked again within the grace: it stays.
  set_state(ConsoleState{5, "root", true});
  // Without a reset here the grace would run from second 1, the first unlocked cycle, and the
  // warning would come at second 6.
  step();
  set_state(ConsoleState{6, std::nullopt, false});  // another console session
  step(5);                                          // the first sight and four whole seconds
  collect();
  EXPECT_EQ(count("console agent did not stop by itself"), 0);
  // Second 10, five seconds after session 6 was first seen at second 5.
  step();
  collect();
  EXPECT_EQ(
      count("WARN sas::supervisor: console agent did not stop by itself; ending it session=5"), 1);
  EXPECT_TRUE(testing::eventually([&] {
    // Signal 0 still succeeds on a zombie, so an ended agent is either reaped already or waitable.
    return ::kill(pid, 0) != 0 || [&] {
      siginfo_t i{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &i, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             i.si_pid == pid;
    }();
  }));
  step();
  collect();
  EXPECT_EQ(count("console agent ended session=5 secs=11 code=1 signal=9"), 1);
  // The end was noticed at second 11, so a 4 s back-off puts the next start at second 15.
  step(3);
  EXPECT_EQ(launches(), 1u);
  step();
  EXPECT_EQ(launches(), 2u);  // after the doubled back-off, for the new console session
}

TEST_F(Supervisor, StopEndsTheAgent) {
  start();
  pid_t pid = agent_pid();
  stop();
  // Ended and reaped before the task returned.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Supervisor, NotStartedRetriesQuietlyAndFailuresAreLoggedOnce) {
  std::vector<LaunchOutcome> outcomes;
  std::atomic<int> calls{0};
  // The first two calls start nothing, the next two fail alike and later ones fail with another
  // text, which covers both retry timing and the logging of repeats.
  env_.launch = [&](const ConsoleState&, std::shared_ptr<KillJob>) -> LaunchOutcome {
    int n = calls++;
    if (n < 2) return NotStarted{};
    if (n < 4) return Error("create process: No such file or directory");
    return Error("identity: other");
  };
  start();
  step(4);
  EXPECT_EQ(calls, 1);
  step();
  EXPECT_EQ(calls, 2);  // 5 s later
  step(5);
  EXPECT_EQ(calls, 3);
  step(4);  // back-off 4 s
  EXPECT_EQ(calls, 4);
  // The second failure in a row doubles the wait to 8 s.
  step(8);
  EXPECT_EQ(calls, 5);
  collect();
  // Two calls returned this text, but the repeat is not logged again.
  EXPECT_EQ(count("ERROR sas::supervisor: cannot start the console agent: create process: No such "
                  "file or directory"),
            1);
  EXPECT_EQ(count("cannot start the console agent: identity: other"), 1);
}

// A console session of uid 0 starts no agent: it says so once and looks again every 5 s.
TEST_F(Supervisor, RootsSessionStartsNoAgentAndSaysSoOnce) {
  agent_uid_ = 0;
  start();
  for (int i = 0; i < 3; ++i)
    step(5);
  collect();
  // The fixture records an attempt before launch_console_agent() decides, so refusals count too:
  // seconds 0, 5, 10 and 15.
  EXPECT_EQ(launches(), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "args"));
  EXPECT_EQ(count("WARN sas::supervisor: not starting the console agent: session 5 is root's, and "
                  "the agent never runs as root"),
            1);
}

TEST_F(Supervisor, IdentityIsStoredEveryTenSecondsUntilItSticks) {
  std::atomic<int> calls{0};
  // Fails twice and succeeds from the third call on.
  env_.remember_identity = [&](std::uint32_t) { return ++calls >= 3; };
  set_state(ConsoleState{5, "root", false});
  start();
  EXPECT_EQ(calls, 1);
  step(9);
  EXPECT_EQ(calls, 1);
  step();
  EXPECT_EQ(calls, 2);
  step(10);
  EXPECT_EQ(calls, 3);
  step(30);
  EXPECT_EQ(calls, 3);
  // A success ended the retries; a new session number makes the supervisor store the identity
  // again.
  set_state(ConsoleState{7, "root", false});
  step();
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace velmora::sas
