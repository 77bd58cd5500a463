#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace velmora::platform {
namespace {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("velmora-console-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

TEST(ConsoleMarker, UnusableFolderFails) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto marker = create_console_agent_marker(dir.path() / "file" / "run", "dev1");
  ASSERT_FALSE(marker);
  EXPECT_TRUE(fmt::format("{:#}", marker.error()).starts_with("marker security descriptor: "));
}

TEST(ConsoleState, ReadsLogindRecords) {
  TempDir dir;
  EXPECT_FALSE(console_state(dir.path()));
  std::filesystem::create_directories(dir.path() / "seats");
  std::filesystem::create_directories(dir.path() / "sessions");
  std::ofstream(dir.path() / "seats" / "seat0") << "# comment\nIS_SEAT0=1\nACTIVE=7\n";
  auto greeter = console_state(dir.path());
  ASSERT_TRUE(greeter);
  EXPECT_EQ(greeter->session_id, 7u);
  EXPECT_FALSE(greeter->user);
  EXPECT_FALSE(greeter->locked);
  std::ofstream(dir.path() / "sessions" / "7") << "CLASS=user\nNAME=alice\nLOCKED_HINT=1\n";
  auto user = console_state(dir.path());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user, "alice");
  EXPECT_TRUE(user->locked);
  std::ofstream(dir.path() / "seats" / "seat0") << "ACTIVE=c1\n";
  EXPECT_FALSE(console_state(dir.path()));
}

}  // namespace
}  // namespace velmora::platform
