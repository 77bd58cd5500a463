#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/log_setup.hpp"

namespace velmora::log {
namespace {

using namespace std::chrono;

// 2025-01-31T09:15:02.123456789Z
const system_clock::time_point kTime =
    sys_days{year{2025} / January / 31} + hours(9) + minutes(15) + seconds(2) +
    duration_cast<system_clock::duration>(nanoseconds(123456789));

TEST(LogFormat, LinesCarryTimeLevelTargetMessageAndFields) {
  std::vector<Field> session{{"session", "a1b2"}, {"viewers", 2}, {"muted", true}};
  std::vector<Field> odd{{"path", "C:\\x \"y\"\nz\x01"}, {"ratio", 0.5}};
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::string_view line;
  };
  for (const auto& c : std::initializer_list<Case>{
           {Level::Info,
            "agent::logship",
            "queued",
            {},
            "2025-01-31T09:15:02.123456Z  INFO agent::logship: queued\n"},
           {Level::Error,
            "agent::logs",
            "panic: boom",
            {},
            "2025-01-31T09:15:02.123456Z ERROR agent::logs: panic: boom\n"},
           {Level::Warn,
            "sas::server",
            "w",
            {},
            "2025-01-31T09:15:02.123456Z  WARN sas::server: w\n"},
           {Level::Debug, "rtc::ice", "d", {}, "2025-01-31T09:15:02.123456Z DEBUG rtc::ice: d\n"},
           {Level::Trace, "rtc::sctp", "t", {}, "2025-01-31T09:15:02.123456Z TRACE rtc::sctp: t\n"},
           {Level::Info, "agent::session", "viewer admitted", session,
            "2025-01-31T09:15:02.123456Z  INFO agent::session: viewer admitted session=\"a1b2\" "
            "viewers=2 muted=true\n"},
           {Level::Info, "agent::files", "saved", odd,
            "2025-01-31T09:15:02.123456Z  INFO agent::files: saved "
            "path=\"C:\\\\x \\\"y\\\"\\nz\\u{1}\" ratio=0.5\n"},
       }) {
    EXPECT_EQ(format_line({c.level, c.target, c.message, c.fields, kTime}, false), c.line);
  }
}

TEST(LogFormat, OutsideTextCannotForgeALine) {
  // A reason given by the server, carrying a fake second line.
  const std::string reason =
      "bye\n2025-01-31T09:15:02.000000Z  INFO agent::signal: registered\r\x1b[2J";
  const auto line =
      format_line({Level::Warn, "agent::signal", "server closed: " + reason, {}, kTime}, false);
  EXPECT_EQ(line,
            "2025-01-31T09:15:02.123456Z  WARN agent::signal: server closed: bye\\n"
            "2025-01-31T09:15:02.000000Z  INFO agent::signal: registered\\r\\u{1b}[2J\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Quotes and backslashes in messages stay as written.
  EXPECT_EQ(format_line({Level::Info, "a", R"(path "C:\x")", {}, kTime}, false),
            "2025-01-31T09:15:02.123456Z  INFO a: path \"C:\\x\"\n");
}

TEST(LogFormat, ConsoleColoursTheLevelAndDimsTheTarget) {
  std::vector<Field> fields{{"session", "s"}};
  EXPECT_EQ(format_line({Level::Info, "agent::logs", "hi", fields, kTime}, true),
            "2025-01-31T09:15:02.123456Z \x1b[32m INFO\x1b[0m \x1b[2magent::logs:\x1b[0m hi "
            "session=\"s\"\n");
  EXPECT_EQ(format_line({Level::Error, "a", "x", {}, kTime}, true),
            "2025-01-31T09:15:02.123456Z \x1b[31mERROR\x1b[0m \x1b[2ma:\x1b[0m x\n");
}

TEST(LogFormat, TimeIsUtcWithMicrosecondsCutNotRounded) {
  EXPECT_EQ(format_time(kTime), "2025-01-31T09:15:02.123456Z");
  EXPECT_EQ(format_time(sys_days{year{2024} / December / 31} + hours(23) + minutes(59) +
                        seconds(59) + microseconds(999999) + nanoseconds(999)),
            "2024-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_time(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(LogFormat, ColourIsOffOnlyWhenNoColorIsSetAndNotEmpty) {
  struct Case {
    const char* value;
    bool colour;
  };
  for (auto [value, colour] :
       std::initializer_list<Case>{{nullptr, true}, {"", true}, {"1", false}, {"0", false}}) {
    if (value) {
      ::setenv("NO_COLOR", value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(console_colour(), colour) << (value ? value : "unset");
  }
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace velmora::log
