#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/files.hpp"
#include "platform/testing/fork.hpp"

#include "platform/log_setup.hpp"

namespace velmora::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

using velmora::testing::TempDir;

using velmora::testing::read_file;

using velmora::testing::run_forked;

void record_shipped(const Event& e) noexcept {
  std::string line = fmt::format("ship {} {} {}", level_name(e.level), e.target, e.message);
  for (const auto& f : e.fields)
    line += fmt::format(" {}={}", f.key, f.value);
  line += '\n';
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

TEST(LogChain, FiltersThenShipsThenWritesTheFile) {
  TempDir dir;
  auto child = run_forked(dir.path(), [&] {
    info("agent::early", "before set-up {}", 1);
    debug("agent::early", "filtered before set-up");

    auto file = DailyFile::open(dir.path(), "velmora-test");
    if (!file) return 10;
    auto writer = std::make_shared<AsyncWriter>(std::move(*file));
    WriterGuard guard(writer);
    if (!install({*Filter::parse("info,agent::quiet=off"), record_shipped, writer, false}))
      return 11;
    info("agent::session", "viewer admitted");
    event(Level::Warn, "agent::session", {{"session", "s1"}, {"viewers", 2}}, "slow {}", "link");
    info(kTargetLocal, "stays here");
    info("agent::quiet", "filtered");
    debug("agent::session", "filtered");
    auto again = install({});
    if (again) return 12;
    error("agent::logs", "install again: {}", again.error());
    return 0;
  });
  ASSERT_EQ(child.code, 0) << child.err;
  EXPECT_THAT(child.err, MatchesRegex("[-0-9T:.]+Z  INFO agent::early: before set-up 1\n"));
  EXPECT_EQ(child.out,
            "ship  INFO agent::session viewer admitted\n"
            "ship  WARN agent::session slow link session=s1 viewers=2\n"
            "ship  INFO velmora::local stays here\n"
            "ship ERROR agent::logs install again: the log facility is installed already\n");

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("velmora-test.log.")) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  auto text = read_file(files[0]);
  EXPECT_THAT(text,
              MatchesRegex("([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                           "[ A-Z]{5} [a-z:]+: [^\n]*\n){4}"));
  EXPECT_THAT(text, HasSubstr("Z  INFO agent::session: viewer admitted\n"));
  EXPECT_THAT(text, HasSubstr("Z  WARN agent::session: slow link session=\"s1\" viewers=2\n"));
  EXPECT_THAT(text, HasSubstr("Z  INFO velmora::local: stays here\n"));
  EXPECT_THAT(text, HasSubstr("Z ERROR agent::logs: install again: "));
  EXPECT_THAT(text, Not(HasSubstr("filtered")));
  EXPECT_THAT(text, Not(HasSubstr("\x1b[")));
}

TEST(LogChain, WithoutWriterLinesGoToStandardOutput) {
  TempDir dir;
  auto child = run_forked(dir.path(), [] {
    if (!install({Filter::defaults(), nullptr, nullptr, true})) return 10;
    warn("agent::power", "dry run: {}", "restart");
    return 0;
  });
  ASSERT_EQ(child.code, 0);
  EXPECT_THAT(child.out, MatchesRegex("[-0-9T:.]+Z \x1b\\[33m WARN\x1b\\[0m "
                                      "\x1b\\[2magent::power:\x1b\\[0m dry run: restart\n"));
  EXPECT_EQ(child.err, "");
}

}  // namespace
}  // namespace velmora::log
