/*
 * Checks where logs go, what is written there and what survives a crash. Logging is installed once
 * per process and the crash hooks end it, so tests that call init() do so in a forked child; the
 * parent sets the environment beforehand and afterwards judges the exit code, the output and the
 * log file. In the child, distinct return values such as 10 and 11 tell which step went wrong, and
 * 42 proves that a handler installed before init() was reached.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/files.hpp"
#include "platform/testing/fork.hpp"

#include "agent/telemetry/logs.hpp"

namespace velmora::telemetry::logs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

using velmora::testing::TempDir;

using velmora::testing::read_file;

// Sets or unsets environment variables and puts them back afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable. Calls can be chained, and the destructor undoes them
  // together.
  ScopedEnv& set(const char* name, const char* value) {
    // The old value is saved at the first change alone; saving again would take a value set by the
    // test for the original. An empty optional means "was not set", which differs from an empty
    // string.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
    return *this;
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using velmora::testing::run_forked;

// The one daily file of `log_name` in `dir`.
fs::path log_file(const fs::path& dir, std::string_view log_name) {
  // With no match the path stays empty and the pattern check below fails. These are EXPECT checks
  // because ASSERT cannot be used in a function that returns a value.
  fs::path found;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with(std::string(log_name) + ".log.")) {
      EXPECT_TRUE(found.empty()) << "two log files: " << found << " " << e.path();
      found = e.path();
    }
  }
  EXPECT_THAT(found.filename().string(),
              MatchesRegex(std::string(log_name) + "\\.log\\.[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  return found;
}

TEST(LogDirectory, FollowsTheEnvironmentRulesInOrder) {
  struct Case {
    const char* log_dir;
    const char* local_app_data;
    const char* home;
    const char* user_profile;
    fs::path expected;
  };
  // An empty VELMORA_LOG_DIR counts as unset, but an empty LOCALAPPDATA counts as set and yields a
  // relative path. HOME goes before USERPROFILE, and with none of them the current folder is used.
  const Case cases[] = {
      {"/srv/logs/", "/l", "/h", "/u", "/srv/logs/"},
      {"", "/l", "/h", "/u", "/l/velmora/logs"},
      {nullptr, "/l", "/h", "/u", "/l/velmora/logs"},
      {nullptr, "", "/h", "/u", "velmora/logs"},
      {nullptr, nullptr, "/h", "/u", "/h/.velmora/logs"},
      {"", nullptr, nullptr, "/u", "/u/.velmora/logs"},
      {nullptr, nullptr, nullptr, nullptr, "./.velmora/logs"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the variables are restored before the next one sets its own.
    ScopedEnv env;
    env.set("VELMORA_LOG_DIR", c.log_dir)
        .set("LOCALAPPDATA", c.local_app_data)
        .set("HOME", c.home)
        .set("USERPROFILE", c.user_profile);
    EXPECT_EQ(log_directory(), c.expected);
  }
}

TEST(LogsInit, WritesTheDailyFileAndNamesTheComponent) {
  TempDir tmp;
  auto dir = tmp.path() / "a" / "logs";  // made with its parents
  ScopedEnv env;
  // Everything from debug up is logged, except for agent::quiet, which starts at warn. That is why
  // the debug line of sas::server appears below and the info line "filtered" does not.
  env.set("VELMORA_LOG_DIR", dir.c_str()).set("VELMORA_LOG", "debug,agent::quiet=warn");
  auto child = run_forked(tmp.path(), [] {
    fmt::print("before: {}\n", component_name());
    auto guard = init("velmora-sas");
    if (!guard) return 10;
    fmt::print("after: {}\n", component_name());
    log::event(log::Level::Info, "agent::session", {{"session", "s1"}}, "viewer {}", "admitted");
    log::debug("sas::server", "pipe ready");
    log::info("agent::quiet", "filtered");
    // The refused call must leave the first set-up working: the component keeps its name, and the
    // refusal itself is logged as an error to the first file.
    if (init("velmora-host")) return 11;  // refused: installed already
    fmt::print("again: {}\n", component_name());
    std::fflush(stdout);
    return 0;  // the guard writes out the queue
  });
  ASSERT_EQ(child.code, 0) << child.err;
  EXPECT_EQ(child.out, "before: agent\nafter: velmora-sas\nagain: velmora-sas\n");
  auto text = read_file(log_file(dir, "velmora-sas"));
  // The expression has to match the whole file, so it also proves the order of the lines and that
  // nothing else was written. A time has 26 characters before the Z: 10 for the date, the T, and
  // 15 for the time with microseconds.
  EXPECT_THAT(text,
              MatchesRegex("[-0-9T:.]{26}Z  INFO agent::logs: log file directory: " + dir.string() +
                           "\n"
                           "[-0-9T:.]{26}Z  INFO agent::session: viewer admitted "
                           "session=\"s1\"\n"
                           "[-0-9T:.]{26}Z DEBUG sas::server: pipe ready\n"
                           "[-0-9T:.]{26}Z ERROR agent::logs: set up logging: the log "
                           "facility is installed already\n"));
  // Owner only: the folder and its files.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(log_file(dir, "velmora-sas")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogsInit, FallsBackToStandardOutputColouredUnlessNoColor) {
  struct Case {
    const char* no_color;
    bool file_blocked;  // the folder can be made, but not the file
    bool coloured;
  };
  // An empty NO_COLOR counts as unset and leaves the colours on.
  for (auto [no_color, file_blocked, coloured] : std::initializer_list<Case>{
           {nullptr, false, true}, {"1", false, false}, {"", false, true}, {nullptr, true, true}}) {
    TempDir tmp;
    fs::path dir;
    if (file_blocked) {
      dir = tmp.path() / "logs";
      // A folder takes the name of today's log file, so the log folder is usable but opening the
      // file fails.
      fs::create_directories(
          dir / log::daily_file_name("velmora-host", std::chrono::system_clock::now()));
    } else {
      std::ofstream(tmp.path() / "file") << "x";
      dir = tmp.path() / "file" / "logs";  // below a plain file: cannot be made
    }
    ScopedEnv env;
    env.set("VELMORA_LOG_DIR", dir.c_str()).set("NO_COLOR", no_color).set("VELMORA_LOG", nullptr);
    auto child = run_forked(tmp.path(), [] {
      // A false guard is the expected result here: there is no log file, yet the lines that follow
      // must still reach standard output.
      if (init("velmora-host")) return 10;
      log::warn("agent::power", "restart requested");
      return 0;
    });
    ASSERT_EQ(child.code, 0) << child.err;
    // INFO is green (32), WARN yellow (33) and the target dim (2), with a reset after each. The
    // line naming the directory is printed although nothing could be written there.
    std::string expected =
        coloured
            ? "[-0-9T:.]{26}Z \x1b\\[32m INFO\x1b\\[0m \x1b\\[2magent::logs:\x1b\\[0m log file "
              "directory: " +
                  dir.string() +
                  "\n"
                  "[-0-9T:.]{26}Z \x1b\\[33m WARN\x1b\\[0m \x1b\\[2magent::power:\x1b\\[0m "
                  "restart requested\n"
            : "[-0-9T:.]{26}Z  INFO agent::logs: log file directory: " + dir.string() +
                  "\n"
                  "[-0-9T:.]{26}Z  WARN agent::power: restart requested\n";
    EXPECT_THAT(child.out, MatchesRegex(expected))
        << "NO_COLOR=" << (no_color ? no_color : "unset") << " file_blocked=" << file_blocked;
  }
}

// A handler installed before init(): notes that it ran and ends the process with 42.
void previous_terminate() {
  // Leaves by _exit, which runs no destructors, so whatever the tests find in the log was written
  // without the help of the guard.
  constexpr std::string_view note = "previous handler\n";
  (void)!::write(STDERR_FILENO, note.data(), note.size());
  ::_exit(42);
}

// The form that SA_SIGINFO asks for. write and _exit are both async-signal-safe, so it may run
// wherever the signal arrives.
void previous_signal_handler(int, siginfo_t*, void*) {
  constexpr std::string_view note = "previous handler\n";
  (void)!::write(STDERR_FILENO, note.data(), note.size());
  ::_exit(42);
}

TEST(PanicHook, UncaughtExceptionInAThreadIsLoggedThenThePreviousHandlerRuns) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VELMORA_LOG_DIR", tmp.path().c_str()).set("VELMORA_LOG", nullptr);
  auto child = run_forked(tmp.path(), [] {
    // Has to come before init(), which puts its own hook in front and passes control on to the
    // handler it found.
    std::set_terminate(previous_terminate);
    auto guard = init("velmora-host");
    log::info("agent::session", "before the failure");
    // An exception that leaves a thread's function calls std::terminate at once, so join() does
    // not return and the `return 0` is not reached.
    std::thread([] { throw std::runtime_error("boom"); }).join();
    return 0;
  });
  EXPECT_EQ(child.code, 42);
  // An exact match: the hook adds nothing of its own to standard error.
  EXPECT_EQ(child.err, "previous handler\n");
  auto text = read_file(log_file(tmp.path(), "velmora-host"));
  EXPECT_THAT(text, HasSubstr("Z  INFO agent::session: before the failure\n"));
  EXPECT_THAT(text, HasSubstr("Z ERROR agent::logs: panic: uncaught exception "
                              "std::runtime_error: boom\n"));
}

// Nothing but the raw dump is written in the handler; the "panic: {}" line comes at the next
// start of the same component.
TEST(PanicHook, FatalSignalsLeaveADumpThenThePreviousHandlerRuns) {
  for (auto [sig, name] : std::initializer_list<std::pair<int, std::string>>{{SIGSEGV, "SIGSEGV"},
                                                                             {SIGABRT, "SIGABRT"},
                                                                             {SIGBUS, "SIGBUS"},
                                                                             {SIGFPE, "SIGFPE"},
                                                                             {SIGILL, "SIGILL"}}) {
    // A folder for each signal, so the report found at the second start can come from no other
    // case.
    TempDir tmp;
    ScopedEnv env;
    env.set("VELMORA_LOG_DIR", tmp.path().c_str()).set("VELMORA_LOG", nullptr);
    auto child = run_forked(tmp.path(), [sig] {
      struct sigaction previous = {};
      previous.sa_sigaction = previous_signal_handler;
      previous.sa_flags = SA_SIGINFO;
      ::sigaction(sig, &previous, nullptr);
      auto guard = init("velmora-host");
      // raise() signals the calling thread, so the handler is tested on a thread other than the
      // one that called init().
      std::thread([sig] { ::raise(sig); }).join();
      return 0;
    });
    EXPECT_EQ(child.code, 42) << name;
    EXPECT_EQ(child.err, "previous handler\n") << name;
    EXPECT_THAT(read_file(log_file(tmp.path(), "velmora-host")), Not(HasSubstr("panic: ")));
    // The same component starts again with the same log folder, finds the dump and logs the panic
    // on behalf of the process that died. The line goes into the same daily file, which the parent
    // then reads once more.
    auto next = run_forked(tmp.path(), [] {
      auto guard = init("velmora-host");
      return 0;
    });
    EXPECT_EQ(next.code, 0);
    EXPECT_THAT(
        read_file(log_file(tmp.path(), "velmora-host")),
        HasSubstr("Z ERROR agent::logs: panic: fatal signal " + name + " (the last run, pid "));
  }
}

TEST(PanicHook, DefaultHandlersStillEndTheProcess) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VELMORA_LOG_DIR", tmp.path().c_str()).set("VELMORA_LOG", nullptr);
  auto child = run_forked(tmp.path(), [] {
    ::signal(SIGABRT, SIG_DFL);
    // This handler of libstdc++ prints the exception and then calls abort(), so one failure passes
    // through both hooks: first the one for terminate, then the one for SIGABRT.
    std::set_terminate(__gnu_cxx::__verbose_terminate_handler);
    auto guard = init("velmora-host");
    std::thread([] { throw std::logic_error("broken invariant"); }).join();
    return 0;
  });
  // The child must die of the signal itself and not exit with a code, so that whoever waits for it
  // sees a crash.
  EXPECT_EQ(child.signal, SIGABRT);
  EXPECT_THAT(child.err, HasSubstr("terminate called after throwing an instance of"));
  auto text = read_file(log_file(tmp.path(), "velmora-host"));
  EXPECT_THAT(text, HasSubstr("panic: uncaught exception std::logic_error: broken invariant\n"));
  EXPECT_THAT(text, Not(HasSubstr("SIGABRT")));  // the abort that follows is not a second panic
}

}  // namespace
}  // namespace velmora::telemetry::logs
