// The velmora executable on the test's own X server and session bus: one desktop host per
// session, a second start hands over and ends, a stop signal ends the host cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui_env.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"

namespace velmora::host::shell {
namespace {

namespace fs = std::filesystem;
using velmora::testing::eventually;
using velmora::testing::Process;
using velmora::testing::run_command;

class DesktopBinary : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path().string(),
            "VELMORA_LOG_DIR=" + (home_.path() / "logs").string(),
            "VELMORA_UI_INFO=" + info().string(),
            "VELMORA_UI_DIR=" + (home_.path() / "pages").string(),
            "VELMORA_SERVER=wss://127.0.0.1:9/ws/agent",
            "XDG_RUNTIME_DIR=" + (session_.dir() / "run").string(),
            "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
            "DISPLAY=" + session_.display(),
            "DBUS_SESSION_BUS_ADDRESS=" + session_.bus_address(),
            "NO_AT_BRIDGE=1",  // no accessibility services to outlive the test's bus
            "PATH=/usr/bin:/bin"};
  }
  Process start(std::vector<std::string> args) const {
    args.insert(args.begin(), VELMORA_BINARY);
    return Process(std::move(args), env());
  }
  fs::path info() const { return home_.path() / "ui-info.json"; }
  // The visible windows with exactly this title.
  std::string visible(const std::string& title) const {
    return run_command("DISPLAY=" + session_.display() + " xdotool search --onlyvisible --name '^" +
                       title + "$' 2>/dev/null");
  }

  testing::DesktopSession session_;
  velmora::testing::TempDir home_{"velmora-desktop"};
};

TEST_F(DesktopBinary, OneHostPerSessionAndACleanStop) {
  ASSERT_TRUE(session_.ready());
  fs::create_directories(home_.path() / "pages");
  velmora::testing::write_file(home_.path() / "pages" / "host.html", "<html>host</html>");
  const fs::path config = home_.path() / "cfg" / "agent.json";

  // Started at login: the main window stays hidden.
  Process first = start({"--autostart", "--config", config.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(info()); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(home_.path() / "logs" / "running-velmora-host.json"));
  EXPECT_EQ(visible("Velmora"), "");
  // The tray item is on the session bus.
  EXPECT_TRUE(eventually(
      [&] {
        return run_command("busctl --address=" + session_.bus_address() + " list 2>/dev/null")
                   .find("org.kde.StatusNotifierItem-" + std::to_string(first.pid())) !=
               std::string::npos;
      },
      std::chrono::seconds(20)));

  // A second start shows the first one's main window and ends with 0.
  Process second = start({"--config", config.string()});
  EXPECT_EQ(second.wait_for(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(eventually([&] { return !visible("Velmora").empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(visible("원격 접속 중"), "");  // the notice waits for viewers
  EXPECT_TRUE(first.alive());

  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(fs::exists(home_.path() / "logs" / "running-velmora-host.json"));
  std::string logs;
  for (const auto& e : fs::directory_iterator(home_.path() / "logs"))
    if (e.path().extension() != ".json") logs += velmora::testing::read_file(e.path());
  EXPECT_NE(logs.find("stopping on signal 15"), std::string::npos) << logs;
  EXPECT_NE(logs.find("start at login is on"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("no display"), std::string::npos) << logs;
}

}  // namespace
}  // namespace velmora::host::shell
