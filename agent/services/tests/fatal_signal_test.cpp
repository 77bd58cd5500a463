// The fatal-signal handler in a program of its own: only the raw dump is written in the handler,
// the report and the "panic: {}" line come at the next start, and frames of shared libraries stay.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/services/crash_format.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"

namespace velmora::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::read_file;

class FatalSignal : public ::testing::Test {
 protected:
  // The probe's exit code, or -signal; nothing when it still runs after `limit`.
  std::optional<int> run(const std::string& mode, std::chrono::seconds limit = 20s) {
    velmora::testing::Process probe({VELMORA_PANIC_PROBE, mode},
                                    {"VELMORA_LOG_DIR=" + dir_.path().string()});
    auto ended = probe.wait_for(limit);
    return ended;  // a probe still running is killed here
  }
  std::vector<fs::path> with_extension(const std::string& ext) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "crashes", ec))
      if (e.path().extension() == ext) out.push_back(e.path());
    return out;
  }
  std::string logs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("velmora-host.log.")) all += read_file(e.path());
    return all;
  }

  velmora::testing::TempDir dir_;
};

TEST_F(FatalSignal, DumpInTheHandlerReportAtTheNextStartWithLibraryFrames) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer wraps the C library's sort and takes the signal itself";
#endif
  EXPECT_EQ(run("qsort"), -SIGSEGV);
  ASSERT_EQ(with_extension(".dump").size(), 1u);
  EXPECT_TRUE(with_extension(".json").empty());
  EXPECT_EQ(logs().find("panic: "), std::string::npos) << "nothing is logged in the handler";

  EXPECT_EQ(run("start"), 0);
  EXPECT_TRUE(with_extension(".dump").empty());
  auto reports = with_extension(".json");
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
  EXPECT_NE(logs().find("ERROR agent::logs: panic: fatal signal SIGSEGV (the last run, pid "),
            std::string::npos)
      << logs();
}

// A failure inside the allocator while it holds its lock: a handler that allocates would wait
// for ever, and the hung process would keep the single instance alive.
TEST_F(FatalSignal, FailureInsideTheAllocatorStillEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  EXPECT_EQ(run("malloc"), -SIGSEGV);
  EXPECT_EQ(with_extension(".dump").size(), 1u);
}

}  // namespace
}  // namespace velmora::services
