/*
 * Checks the desktop autostart entry: how arguments are quoted or refused, how turning it on and
 * off shows up on disk, and whether a real launcher recovers the same arguments. The fixture
 * points XDG_CONFIG_HOME at a temporary directory, so the entry is written there instead of in the
 * user's own configuration.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/device/autostart.hpp"
#include "platform/testing/files.hpp"

namespace velmora::device {
namespace {

namespace fs = std::filesystem;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  testing::TempDir dir_;
};

TEST_F(Autostart, QuotingAndRefusedCharacters) {
  EXPECT_EQ(quote_arg("--config"), "\"--config\"");
  EXPECT_EQ(quote_arg(""), "\"\"");
  EXPECT_EQ(quote_arg("a b"), "\"a b\"");
  // The percent sign is doubled because a single one starts a field code in an Exec line; the
  // quote, dollar, backtick and backslash each gain a backslash.
  EXPECT_EQ(quote_arg(R"(say "hi" $HOME `x` \ 100%)"), R"("say \"hi\" \$HOME \`x\` \\ 100%%")");
  EXPECT_EQ(*autostart_command("/opt/velmora app/velmora", {"--autostart"}),
            R"("/opt/velmora app/velmora" "--autostart")");
  // A line break would end the Exec line and turn the rest into keys or groups of its own, so no
  // command is made.
  EXPECT_FALSE(autostart_command("/opt/velmora", {"--server", "wss://x\n[Desktop Entry]"}));
  EXPECT_FALSE(autostart_command("/opt/velmora\r", {}));
  EXPECT_FALSE(set_autostart("/opt/velmora", {"a\nHidden=true"}));
  EXPECT_FALSE(fs::exists(autostart_file()));
}

TEST_F(Autostart, EnabledFollowsTheEntry) {
  EXPECT_EQ(autostart_file(), dir_.path() / "autostart" / "velmora.desktop");
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(set_autostart("/opt/velmora/velmora", {"--autostart"}));
  EXPECT_TRUE(autostart_enabled());
  EXPECT_EQ(fs::status(autostart_file()).type(), fs::file_type::regular);
  // The entry still exists here, but Hidden=true switches it off.
  testing::write_file(autostart_file(), testing::read_file(autostart_file()) + "Hidden=true\n");
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(clear_autostart());
  EXPECT_FALSE(fs::exists(autostart_file()));
  // Clearing an entry that is already gone counts as success.
  EXPECT_TRUE(clear_autostart());
  EXPECT_FALSE(autostart_enabled());
}

// The desktop's own launcher reads the entry back into exactly the arguments written.
TEST_F(Autostart, TheDesktopLauncherGetsTheArgumentsBack) {
  if (std::system("command -v gio >/dev/null") != 0) GTEST_SKIP() << "gio is not installed";
  const auto exe = dir_.path() / "bin dir" / "fake velmora";
  const auto out = dir_.path() / "args.txt";
  testing::write_file(
      exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '" + out.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);
  set_autostart_args({"--autostart"});
  const std::vector<std::string> args = autostart_args(
      dir_.path() / "my \"cfg\"" / "agent.json", "wss://h.example/ws/agent?a=1&b=$x%20`y`\\z");
  ASSERT_TRUE(set_autostart(exe, args));
  ASSERT_EQ(std::system(("gio launch '" + autostart_file().string() + "' 2>/dev/null").c_str()), 0);
  // The shell creates the file before the loop prints into it, so a short pause follows its
  // appearance.
  for (int i = 0; i < 200 && !fs::exists(out); ++i)
    ::usleep(10000);
  ::usleep(50000);
  std::string want;
  for (const auto& a : args)
    want += a + "|";
  EXPECT_EQ(testing::read_file(out), want);
  EXPECT_EQ(args.back(), "--autostart");
}

}  // namespace
}  // namespace velmora::device
