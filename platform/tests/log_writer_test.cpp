#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/files.hpp"

#include "platform/log_setup.hpp"

namespace velmora::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

using velmora::testing::TempDir;

std::string read_file(const fs::path& p) {
  return velmora::testing::read_file(p);
}

const system_clock::time_point kLastSecond =
    sys_days{year{2025} / January / 31} + hours(23) + minutes(59) + seconds(59);

TEST(DailyFile, NamesTheFileByUtcDateAndMovesOnAtMidnight) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(kLastSecond);
  // Lines already in today's file stay.
  std::ofstream(dir.path() / "velmora-host.log.2025-01-31") << "earlier\n";

  auto file = DailyFile::open(dir.path(), "velmora-host", clock);
  ASSERT_TRUE(file) << file.error().full();
  EXPECT_EQ((*file)->path(), dir.path() / "velmora-host.log.2025-01-31");
  (*file)->write("one\n");
  (*file)->flush();
  clock->advance(seconds(1));  // 2025-02-01T00:00:00Z
  (*file)->write("two\n");
  (*file)->write("three\n");
  (*file)->flush();
  EXPECT_EQ((*file)->path(), dir.path() / "velmora-host.log.2025-02-01");
  clock->advance(days(10));
  (*file)->write("four\n");
  file->reset();

  EXPECT_EQ(read_file(dir.path() / "velmora-host.log.2025-01-31"), "earlier\none\n");
  EXPECT_EQ(read_file(dir.path() / "velmora-host.log.2025-02-01"), "two\nthree\n");
  EXPECT_EQ(read_file(dir.path() / "velmora-host.log.2025-02-11"), "four\n");
  EXPECT_EQ(daily_file_name("velmora-sas", sys_days{year{2025} / March / 3}),
            "velmora-sas.log.2025-03-03");
}

TEST(DailyFile, OwnerOnlyFilesAndTwoWeeksKept) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(kLastSecond);  // 2025-01-31
  for (const char* name :
       {"velmora-host.log.2025-01-16", "velmora-host.log.2025-01-17", "velmora-host.log.2025-01-30",
        "velmora-sas.log.2024-12-01", "velmora-host.log.2024-12-01.txt", "velmora-host.log.old",
        "running-velmora-host.json"})
    std::ofstream(dir.path() / name) << "x\n";
  fs::permissions(dir.path() / "velmora-host.log.2025-01-30", fs::perms(0644));

  auto file = DailyFile::open(dir.path(), "velmora-host", clock);
  ASSERT_TRUE(file);
  (*file)->write("one\n");
  (*file)->flush();
  auto mode = [&](const char* name) {
    return fs::status(dir.path() / name).permissions() & fs::perms::all;
  };
  EXPECT_EQ(mode("velmora-host.log.2025-01-31"), fs::perms::owner_read | fs::perms::owner_write);
  // More than 14 days before today goes; the 14 days before it and other names stay.
  EXPECT_FALSE(fs::exists(dir.path() / "velmora-host.log.2025-01-16"));
  for (const char* name :
       {"velmora-host.log.2025-01-17", "velmora-host.log.2025-01-30", "velmora-sas.log.2024-12-01",
        "velmora-host.log.2024-12-01.txt", "velmora-host.log.old", "running-velmora-host.json"})
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;

  // The next day's file prunes again; the file it continues stays owner-only.
  clock->advance(seconds(1));
  (*file)->write("two\n");
  file->reset();
  EXPECT_FALSE(fs::exists(dir.path() / "velmora-host.log.2025-01-17"));
  EXPECT_TRUE(fs::exists(dir.path() / "velmora-host.log.2025-01-30"));
  auto again = DailyFile::open(dir.path(), "velmora-host",
                               std::make_shared<ManualClock>(kLastSecond - days(1)));
  ASSERT_TRUE(again);
  EXPECT_EQ(mode("velmora-host.log.2025-01-30"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DailyFile, StaysOnTheCurrentFileWhenTheNextCannotBeOpened) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(kLastSecond);
  fs::create_directory(dir.path() / "agent.log.2025-02-01");  // blocks the next day's file
  auto file = DailyFile::open(dir.path(), "agent", clock);
  ASSERT_TRUE(file);
  (*file)->write("before\n");
  clock->advance(hours(1));
  (*file)->write("after\n");
  file->reset();
  EXPECT_EQ(read_file(dir.path() / "agent.log.2025-01-31"), "before\nafter\n");
}

TEST(DailyFile, OpeningFailsWithTheReason) {
  TempDir dir;
  auto file = DailyFile::open(dir.path() / "missing", "agent");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().what().starts_with("open log file ")) << file.error().what();
  EXPECT_TRUE(file.error().what().ends_with("No such file or directory")) << file.error().what();
}

// Collects lines; the first write blocks until released, so the queue can be filled.
class GateSink : public LineSink {
 public:
  std::promise<void> entered;
  std::promise<void> release;
  std::vector<std::string>* lines;

  explicit GateSink(std::vector<std::string>* out) : lines(out) {}
  void write(std::string_view line) override {
    if (lines->empty()) {
      entered.set_value();
      release.get_future().wait();
    }
    lines->emplace_back(line);
  }
};

TEST(AsyncWriter, DropsNewLinesWhenFullAndKeepsTheOrder) {
  std::vector<std::string> lines;
  auto sink = std::make_unique<GateSink>(&lines);
  auto entered = sink->entered.get_future();
  auto& release = sink->release;
  {
    AsyncWriter writer(std::move(sink), 3);
    ASSERT_TRUE(writer.push("first"));
    entered.wait();  // the worker holds "first"; the queue is empty
    EXPECT_TRUE(writer.push("a"));
    EXPECT_TRUE(writer.push("b"));
    EXPECT_TRUE(writer.push("c"));
    EXPECT_FALSE(writer.push("dropped"));
    EXPECT_EQ(writer.dropped(), 1u);
    release.set_value();
    writer.stop();  // writes out what is queued
    EXPECT_FALSE(writer.push("late"));
    EXPECT_EQ(writer.dropped(), 2u);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "a", "b", "c"}));
}

class ListSink : public LineSink {
 public:
  std::vector<std::string>* lines;
  explicit ListSink(std::vector<std::string>* out) : lines(out) {}
  void write(std::string_view line) override { lines->emplace_back(line); }
};

TEST(AsyncWriter, WritesEveryLineFromManyThreadsInQueueOrderPerThread) {
  std::vector<std::string> lines;
  {
    auto writer = std::make_shared<AsyncWriter>(std::make_unique<ListSink>(&lines));
    WriterGuard guard(writer);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < 1000; ++i)
          writer->push(fmt::format("{} {}", t, i));
      });
    }
    threads.clear();
    EXPECT_TRUE(writer->wait_written(seconds(10)));
  }  // the guard stops the worker
  ASSERT_EQ(lines.size(), 4000u);
  int next[4] = {};
  for (const auto& l : lines) {
    int t = l[0] - '0';
    EXPECT_EQ(l, fmt::format("{} {}", t, next[t]++));
  }
}

}  // namespace
}  // namespace velmora::log
