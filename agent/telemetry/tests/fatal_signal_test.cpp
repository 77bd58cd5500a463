// The fatal-signal handler in a program of its own: only the raw dump is written in the handler,
// the report and the "panic: {}" line come at the next start, and frames of shared libraries stay.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/telemetry/crash_format.hpp"
#include "agent/telemetry/tests/logged_run.hpp"

namespace velmora::telemetry {
namespace {

using namespace std::chrono_literals;
using velmora::testing::read_file;

class FatalSignal : public velmora::testing::LoggedRun {
 protected:
  // The probe's exit code, or -signal.
  int run(const std::string& mode) {
    start({VELMORA_PANIC_PROBE, mode});
    return wait(20s);
  }
};

TEST_F(FatalSignal, DumpInTheHandlerReportAtTheNextStartWithLibraryFrames) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer wraps the C library's sort and takes the signal itself";
#endif
  EXPECT_EQ(run("qsort"), -SIGSEGV);
  ASSERT_EQ(crash_files(".dump").size(), 1u);
  EXPECT_TRUE(crash_files(".json").empty());
  EXPECT_EQ(log_text().find("panic: "), std::string::npos) << "nothing is logged in the handler";

  EXPECT_EQ(run("start"), 0);
  EXPECT_TRUE(crash_files(".dump").empty());
  auto reports = crash_files(".json");
  ASSERT_EQ(reports.size(), 1u);
  auto r = crash::parse_report(read_file(reports[0])).value();
  EXPECT_EQ(r.message, "fatal signal SIGSEGV");
  std::string all;
  for (const auto& f : r.frames)
    all += f + "\n";
  // The program's own callback, named with its source; the C library's sort around it.
  EXPECT_NE(all.find("probe_compare"), std::string::npos) << all;
  EXPECT_NE(all.find("panic_probe.cpp:"), std::string::npos) << all;
  EXPECT_NE(all.find("libc.so.6"), std::string::npos) << all;
  EXPECT_NE(all.find("main"), std::string::npos) << all;
  EXPECT_NE(log_text().find("ERROR agent::logs: panic: fatal signal SIGSEGV (the last run, pid "),
            std::string::npos)
      << log_text();
}

// A failure inside the allocator while it holds its lock: a handler that allocates would wait
// for ever, and the hung process would keep the single instance alive.
TEST_F(FatalSignal, FailureInsideTheAllocatorStillEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  EXPECT_EQ(run("malloc"), -SIGSEGV);
  EXPECT_EQ(crash_files(".dump").size(), 1u);
}

}  // namespace
}  // namespace velmora::telemetry
