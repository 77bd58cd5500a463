/*
 * Follows a crash from the raw stack text to the stored report. The first tests take the steps one
 * at a time: cleaning frames, shortening paths, scrubbing private text, fingerprinting and fitting
 * the report into its size budget. The store tests then check which reports are kept on disk and
 * queued for sending, with a manual clock for the hourly and age rules. The last group raises real
 * panics and exceptions in threads and in a forked child, and reads back what the process-wide
 * store made of them.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "agent/telemetry/crashreport.hpp"
#include "agent/telemetry/logs.hpp"
#include "agent/telemetry/threads.hpp"
#include "base/utf8.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/fork.hpp"

// Outside the crash module's namespace, whose frames count as reporting machinery.
namespace thrower {
// Must not be inlined: the tests look for this function's name in the innermost frame, and an
// inlined body might have no frame of its own. Kind 0 throws a standard exception, other values
// throw an int, which has no message to read.
[[gnu::noinline]] void fail_deep_down(int kind) {
  if (kind == 0) throw std::runtime_error("deep failure");
  throw 7;
}
}  // namespace thrower

namespace velmora::telemetry::crash {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

TEST(CleanFrames, ReadsFrameLinesAndDropsTheReportingMachinery) {
  // A frame is a number, a colon, a space and a name, and an indented "at" line after it adds the
  // place. Frames 0 to 3 are machinery and go, even the one with a stray "<" in front. The three
  // malformed lines are not frames. "abort" would be machinery at the top of the stack but stays
  // here, because just the leading run is dropped and a program frame comes before it.
  const std::string trace =
      "0: boost::stacktrace::basic_stacktrace<>::init(unsigned long, unsigned long)\r\n"
      "      at /usr/include/boost/stacktrace/stacktrace.hpp:75\n"
      "1: velmora::telemetry::crash::capture_stack_text[abi:cxx11]()\n"
      "2: velmora::telemetry::Panic::Panic(std::string const&, std::source_location)\n"
      "3: <velmora::telemetry::panic(std::string const&, std::source_location)\n"
      "4: app::work(int)\n"
      "   at /src/velmora/agent/telemetry/src/x.cpp:12\n"
      "5:no space\n"
      "5a: letters\n"
      ": empty number\n"
      "6: abort\n"
      "7: main\n";
  EXPECT_EQ(
      clean_frames(trace),
      (std::vector<std::string>{"app::work(int) @ agent/telemetry/src/x.cpp:12", "abort", "main"}));
  // Only machinery: kept whole.
  EXPECT_EQ(clean_frames("0: raise\n1: abort\n").size(), 2u);
  // Of 62 frames the first two are machinery, which leaves 60, f2 to f61. Getting exactly
  // kMaxFrames with f2 in front shows that the limit applies after the machinery is gone; the
  // other order would come out two frames short.
  std::string many;
  for (int i = 0; i < 62; ++i)
    many +=
        std::to_string(i) + ": " + (i < 2 ? "std::terminate()" : "f" + std::to_string(i)) + "\n";
  auto frames = clean_frames(many);
  ASSERT_EQ(frames.size(), kMaxFrames);
  EXPECT_EQ(frames.front(), "f2");
  // A long name is cut to 300 characters, and the ellipsis is added on top of them.
  EXPECT_EQ(clean_frames("0: " + std::string(400, 'n')).front(), std::string(300, 'n') + "\u2026");
}

TEST(SourcePaths, ShortenTable) {
  // Where a known source folder appears in the path, everything before it goes, and a user name
  // with it. Without one, as with the bare "src" under C:, the path stays whole but gets forward
  // slashes and a masked user folder. The third_party case shows that the cut keeps the outer
  // folder, not the nested "src".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/include/c++/12/bits/std_thread.h:252", "bits/std_thread.h:252"},
      {"/work/wt/x/agent/telemetry/src/x.cpp:3", "agent/telemetry/src/x.cpp:3"},
      {"/home/ann/velmora/host-app/src/main.cpp:1", "host-app/src/main.cpp:1"},
      {"/opt/src/third_party/sorrel-udp/src/socket.cpp:9",
       "third_party/sorrel-udp/src/socket.cpp:9"},
      {"C:\\Users\\bob\\src\\x.cpp:4", "C:/Users/~/src/x.cpp:4"},
      {"/home/ann/lib/y.cpp:7", "/home/~/lib/y.cpp:7"},
      {"../sysdeps/nptl/pthread_create.c:442", "../sysdeps/nptl/pthread_create.c:442"},
  };
  for (auto [in, out] : cases)
    EXPECT_EQ(shorten_source_path(in), out) << in;
}

TEST(Scrub, UserFoldersHomeAndLocalAddresses) {
  // A user name runs to the next separator, so it may contain a space, while a quote ends it. Two
  // separators in a row leave no name to mask, and the match is case-sensitive: "/users" is left
  // alone.
  const std::pair<std::string_view, std::string_view> users[] = {
      {"C:\\Users\\Jane Doe\\x", "C:\\Users\\~\\x"},
      {"open /home/ann", "open /home/~"},
      {"Users\\\\x", "Users\\\\x"},
      {"/users/ann/x", "/users/ann/x"},
      {"'/home/ann' and \"Users/bob\"", "'/home/~' and \"Users/~\""},
  };
  for (auto [in, out] : users)
    EXPECT_EQ(scrub_user_paths(in), out) << in;

  // HOME belongs to the whole process, so its value is remembered before the test sets its own.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/srv/people/ann/", 1);
  // The slash at the end of HOME is not swallowed with the folder: the result is "~/.config", not
  // "~.config". Folders of other users are masked in the same call.
  EXPECT_EQ(scrub_home("read /srv/people/ann/.config and /home/bob/x"),
            "read ~/.config and /home/~/x");
  ::setenv("HOME", "C:\\", 1);
  // A home that is just a drive root is not replaced, or nearly every path on that drive would
  // turn into "~".
  EXPECT_EQ(scrub_home("C:\\data"), "C:\\data");
  ::setenv("HOME", saved.c_str(), 1);

  // For the local machine the scheme, host, port and fragment go, while path and query stay
  // because they help to find the failure. The fragment ends at white space, so the text behind
  // the address survives. Addresses of other hosts are left as they are, fragment included.
  const std::pair<std::string_view, std::string_view> urls[] = {
      {"at http://localhost:20468/host.html?x=1", "at /host.html?x=1"},
      {"http://127.0.0.1/a", "/a"},
      // The host pages' token travels in the fragment: it never leaves the machine.
      {"page http://127.0.0.1:20468/#t=0123abcd done", "page / done"},
      {"https://example.com/#frag", "https://example.com/#frag"},
  };
  for (auto [in, out] : urls)
    EXPECT_EQ(scrub_local_urls(in), out) << in;
}

TEST(Fingerprint, StableAndBlindToNumbersAndPlaces) {
  // The literal value pins the algorithm. Any change to how the parts are normalised or hashed
  // gives the same failure a new identity and shows up here.
  const std::vector<std::string> frames = {"f1 @ agent/x.cpp:1", "f2"};
  EXPECT_EQ(report_fingerprint("panic", "boom 12 at 7", "agent/x.cpp:12", frames),
            "4a8d4d9d199a79ad");
  // The two calls differ in the line number of the location and in the places behind the frame
  // names. Neither may count, or a rebuild that moves lines would split one failure into several.
  EXPECT_EQ(report_fingerprint("panic", "boom 99 at 3", "agent/x.cpp:400",
                               {"f1 @ agent/x.cpp:77", "f2 @ agent/y.cpp:2", "f3"}),
            report_fingerprint("panic", "boom 99 at 3", "agent/x.cpp:1", {"f1", "f2", "f3"}));
  EXPECT_NE(report_fingerprint("js", "boom", "", frames),
            report_fingerprint("panic", "boom", "", frames));
  std::string hex;
  hex_encode(std::vector<std::uint8_t>{0, 15, 255}, hex);
  EXPECT_EQ(hex, "000fff");
}

// Builds one oversized report and checks each limit on it. Text limits count characters, and the
// ellipsis comes on top, hence the "+ 1". The size budget counts bytes instead, which is why the
// recent lines are made of three-byte letters: they use up the budget well before the limit on
// their number.
TEST(BuildReport, LimitsAndSizeBudget) {
  std::vector<std::string> frames(60, "frame");
  std::vector<std::string> recent;
  std::string wide;
  for (int i = 0; i < 600; ++i)
    wide += "가";  // three bytes each
  for (int i = 0; i < 70; ++i)
    recent.push_back(std::to_string(i) + wide);
  auto r = build_report("panic", std::string(70, 't'), std::string(2500, 'm'), "loc 1234567890",
                        frames, recent);
  EXPECT_EQ(char_count(r.message), kMessageChars + 1);
  EXPECT_TRUE(r.message.ends_with("\u2026"));
  EXPECT_EQ(char_count(r.thread), kThreadChars + 1);
  EXPECT_EQ(r.location, "loc [code]");
  EXPECT_EQ(r.frames.size(), kMaxFrames);
  // 50 newest candidates of 501 characters each; the budget keeps the newest that fit.
  ASSERT_FALSE(r.recent.empty());
  EXPECT_LT(r.recent.size(), 50u);
  EXPECT_EQ(r.recent.back().substr(0, 2), "69");
  // Repeats the budget sum: the report without recent lines, then each line with four bytes for
  // its quotes and separator. The total must fit, and one more line of the same size must not,
  // which shows that no room was given away.
  std::size_t size = write_report_json([&] {
                       auto copy = r;
                       copy.recent.clear();
                       return copy;
                     }())
                         .size();
  for (const auto& l : r.recent)
    size += l.size() + 4;
  EXPECT_LE(size, kReportBudget);
  EXPECT_GT(size + r.recent.front().size() + 4, kReportBudget);
  EXPECT_FALSE(r.run.has_value());
  EXPECT_EQ(r.os, "linux");
}

// Fills what a report needs to be readable again, so that load_pending accepts it, and leaves the
// choice of fingerprint and time to the caller, since the store's rules depend on these.
Report report_with(std::string fingerprint, std::uint64_t at) {
  Report r;
  r.kind = "panic";
  r.component = "agent";
  r.version = "0.2.4";
  r.os = "linux";
  r.arch = "x86_64";
  r.fingerprint = std::move(fingerprint);
  r.at = at;
  return r;
}

TEST(CrashStore, PerProcessLimitRepeatRuleAndFolderPruning) {
  TempDir dir;
  logship::LogShipState ship;
  auto clock = std::make_shared<ManualClock>();
  CrashStore store(dir.path() / "crashes", ship, clock);
  const std::uint64_t now = unix_seconds(*clock);
  store.save(report_with("aaaa", now));
  store.save(report_with("aaaa", now));  // repeat within the hour
  EXPECT_EQ(list_dir_sorted(store.folder()).size(), 1u);
  // Exactly 3600 seconds are enough: the repeat rule covers less than an hour.
  clock->advance(std::chrono::seconds(3600));
  store.save(report_with("aaaa", now + 1));
  EXPECT_EQ(list_dir_sorted(store.folder()).size(), 2u);
  // The fingerprints f100 to f124 all differ, so the repeat rule plays no part. Two reports were
  // accepted before, so 18 of these 25 get in and the rest are refused.
  for (int i = 0; i < 25; ++i)
    store.save(report_with("f" + std::to_string(100 + i), now + 2 + static_cast<std::uint64_t>(i)));
  // 20 accepted in all; the folder never holds more than 20 files.
  auto files = list_dir_sorted(store.folder());
  EXPECT_EQ(files.size(), 20u);
  EXPECT_EQ(ship.crash_queued(), 20u);
  EXPECT_NE(files.back().filename().string().find("-agent-"), std::string::npos);
  // Waiting does not help and neither does a new fingerprint: the limit of 20 counts over the life
  // of the store, not per hour.
  clock->advance(std::chrono::hours(2));
  store.save(report_with("brand-new", now + 99));
  EXPECT_EQ(ship.crash_queued(), 20u);
  EXPECT_EQ(list_dir_sorted(store.folder()).size(), 20u);
}

TEST(CrashStore, FolderKeepsTheTwentyNewestByName) {
  TempDir dir;
  logship::LogShipState ship;
  CrashStore store(dir.path(), ship, std::make_shared<ManualClock>());
  // The folder is full with 10 to 29. File names begin with the report's time, and with two digits
  // each their text order is also their age order. The content "{}" is no valid report, so pruning
  // cannot depend on reading the files. The new file starts with 99 and pushes out the one that
  // starts with 10.
  for (int i = 10; i < 30; ++i)
    velmora::testing::write_file(dir.path() / (std::to_string(i) + "-agent-1-x.json"), "{}");
  store.save(report_with("new", 99));
  auto files = list_dir_sorted(dir.path());
  ASSERT_EQ(files.size(), 20u);
  EXPECT_EQ(files.front().filename(), "11-agent-1-x.json");
  EXPECT_TRUE(files.back().filename().string().starts_with("99-agent-"));
}

TEST(CrashStore, LoadKeepsFreshReadableReportsAndDeletesTheRest) {
  TempDir dir;
  logship::LogShipState ship;
  auto clock = std::make_shared<ManualClock>();
  CrashStore store(dir.path(), ship, clock);
  const std::uint64_t now = unix_seconds(*clock);
  auto put = [&](std::string name, const Report& r) {
    velmora::testing::write_file(dir.path() / name, write_report_json(r));
    return dir.path() / name;
  };
  // Tests both sides of the age limit: a report exactly kMaxAgeSeconds old is deleted, one that is
  // a second younger is kept.
  auto old = put("1-agent-1-a.json", report_with("a", now - kMaxAgeSeconds));
  auto young = put("2-agent-1-b.json", report_with("b", now - kMaxAgeSeconds + 1));
  velmora::testing::write_file(dir.path() / "3-agent-1-c.json", "not json");
  velmora::testing::write_file(dir.path() / "4-agent-1-d.tmp-77", "left by a failed rename");
  auto pending = store.load_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].file, young);
  EXPECT_EQ(pending[0].report.fingerprint, "b");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(dir.path() / "3-agent-1-c.json"));
  // Loading leaves a temporary file alone, whereas delete_all clears the folder whatever the names
  // are.
  EXPECT_TRUE(fs::exists(dir.path() / "4-agent-1-d.tmp-77"));
  store.delete_all();
  EXPECT_TRUE(list_dir_sorted(dir.path()).empty());

  // Switched off: nothing stored, nothing queued.
  ship.switch_log_shipping(false);
  store.save(report_with("off", now));
  EXPECT_TRUE(list_dir_sorted(dir.path()).empty());
  EXPECT_EQ(ship.crash_queued(), 0u);
}

TEST(PageErrors, LocalAddressesTokensAndStackLines) {
  // 43 mixed letters and digits, long enough to be taken for a secret and replaced in the message.
  const std::string token = "Zx9" + std::string(40, 'q');
  auto r = js_error_report("viewer-3", "TypeError: x is 1234567890 " + token,
                           "TypeError: x is 1234567890 " + token +
                               "\n  at draw (http://127.0.0.1:20468/app.js:10:5)\n\n"
                               "  at http://localhost:20468/#t=secret123\n",
                           "http://127.0.0.1:20468/host.html#t=deadbeefdeadbeef", {"agent: x"});
  // The source "viewer-3" loses its number, so that errors of all viewers share one thread name.
  // The location loses the local address and the fragment with the token in it.
  EXPECT_EQ(r.kind, "js");
  EXPECT_EQ(r.thread, "viewer");
  EXPECT_EQ(r.location, "/host.html");
  EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("[redacted:"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("[code]"), std::string::npos) << r.message;
  // The first stack line repeats the message and the third is blank, so neither becomes a frame.
  // The last address consists of a host and a fragment, of which just "/" remains.
  EXPECT_EQ(r.frames, (std::vector<std::string>{"draw (/app.js:10:5)", "/"}));
  EXPECT_EQ(r.recent, (std::vector<std::string>{"agent: x"}));
  EXPECT_EQ(js_error_report("main", "m", "", "", {}).thread, "main");
}

// The process-wide crash store over a log folder of the test's own, as a fresh process has it.
class Panics : public ::testing::Test {
 protected:
  // The log folder is set before the store is reset, so that a store starting afresh finds the
  // test's folder. The member dir exists before this body runs and outlives the destructor's body.
  Panics() {
    ::setenv("VELMORA_LOG_DIR", dir.path().c_str(), 1);
    crash_store().reset_for_tests();
  }
  ~Panics() override { ::unsetenv("VELMORA_LOG_DIR"); }

  TempDir dir;
};

// A panic in a thread of the program: reported from the stack where it was raised, the thread
// ends, the process goes on.
TEST_F(Panics, ThreadPanicIsReportedFromItsRealStack) {
  // Both runs pass through this same lambda, so message, location and stack agree and the second
  // panic counts as a repeat of the first.
  auto run = [] {
    auto t = spawn_thread("worker", [] { panic("boom 7 in the worker"); });
    ASSERT_TRUE(t);
    t->join();
  };
  run();
  auto files = list_dir_sorted(crash_folder());
  ASSERT_EQ(files.size(), 1u);
  auto r = parse_report(velmora::testing::read_file(files[0])).value();
  EXPECT_EQ(r.kind, "panic");
  EXPECT_EQ(r.thread, "worker");
  EXPECT_EQ(r.message, "boom 7 in the worker");
  EXPECT_TRUE(r.location.starts_with("agent/telemetry/tests/crashreport_test.cpp:")) << r.location;
  ASSERT_FALSE(r.frames.empty());
  // Innermost first, without the capture and panic machinery.
  EXPECT_NE(r.frames[0].find("ThreadPanicIsReportedFromItsRealStack"), std::string::npos)
      << r.frames[0];
  for (const auto& f : r.frames) {
    EXPECT_EQ(f.find("boost::stacktrace"), std::string::npos) << f;
    EXPECT_EQ(f.find("/home/"), std::string::npos) << f;
  }
  // The same failure again: the same fingerprint, not stored twice within the hour.
  run();
  EXPECT_EQ(list_dir_sorted(crash_folder()).size(), 1u);
  // Takes the entry of the first run. The next one taken below already belongs to the "silent"
  // thread, which shows that the repeat was not queued either.
  auto again = logship::ship_state().take_crash_entry();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->report.fingerprint, r.fingerprint);
  // A thrown object that is not an exception carries no message.
  auto t = spawn_thread("silent", [] { throw 42; });
  t->join();
  auto silent = logship::ship_state().take_crash_entry();
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->report.message, "(no message)");
  EXPECT_EQ(silent->report.thread, "silent");
}

// An exception caught by the thread wrapper: reported from where it was thrown, not from the
// wrapper that caught it.
TEST_F(Panics, CaughtExceptionIsReportedFromItsThrowSite) {
  for (int kind : {0, 1}) {
    // The inner exception is thrown and handled first, so a stack remembered from it would be
    // stale. The report must use the stack of the later throw, the one that reached the wrapper.
    auto t = spawn_thread("thrower", [kind] {
      try {
        throw std::logic_error("handled on the way");  // another throw first, caught here
      } catch (const std::logic_error&) {
      }
      thrower::fail_deep_down(kind);
    });
    ASSERT_TRUE(t);
    t->join();
    // Takes the entry in each round, so that the second round cannot find the report of the first.
    auto entry = logship::ship_state().take_crash_entry();
    ASSERT_TRUE(entry) << kind;
    ASSERT_FALSE(entry->report.frames.empty()) << kind;
    EXPECT_NE(entry->report.frames[0].find("fail_deep_down"), std::string::npos)
        << kind << ": " << entry->report.frames[0];
    EXPECT_EQ(entry->report.message, kind == 0 ? "deep failure" : "(no message)");
  }
}

// An exception that escapes a plain thread: the report is taken at std::terminate, from the
// stack of the throw, before the "panic: {}" line; the process then ends as before.
TEST_F(Panics, UncaughtExceptionIsReportedBeforeThePanicLine) {
  // The failure ends its process with SIGABRT, so it has to happen in a child. The default handler
  // is restored there, and the guard stays alive so that logging works until the end. The "return
  // 0" is not reached.
  auto child = velmora::testing::run_forked(dir.path(), [] {
    ::signal(SIGABRT, SIG_DFL);
    auto guard = logs::init("velmora-host");
    log::info("agent::session", "before the failure");
    std::thread([] { throw std::runtime_error("boom 5"); }).join();
    return 0;
  });
  EXPECT_EQ(child.signal, SIGABRT);
  auto files = list_dir_sorted(dir.path() / "crashes");
  ASSERT_EQ(files.size(), 1u);
  auto r = parse_report(velmora::testing::read_file(files[0])).value();
  EXPECT_EQ(r.component, "velmora-host");
  EXPECT_EQ(r.message, "uncaught exception std::runtime_error: boom 5");
  ASSERT_FALSE(r.frames.empty());
  // The throw site's stack: the thread's body, not the terminate machinery.
  std::string all;
  for (const auto& f : r.frames)
    all += f + "\n";
  EXPECT_NE(all.find("UncaughtExceptionIsReportedBeforeThePanicLine"), std::string::npos) << all;
  EXPECT_EQ(all.find("__cxa_throw"), std::string::npos) << all;
  // The line logged before the failure is part of the report, in the form "target: message". The
  // panic line is missing because it is written after the report was taken.
  EXPECT_NE(std::find(r.recent.begin(), r.recent.end(), "agent::session: before the failure"),
            r.recent.end());
  for (const auto& line : r.recent)
    EXPECT_EQ(line.find("panic: "), std::string::npos) << line;
}

}  // namespace
}  // namespace velmora::telemetry::crash
