// "velmora --sas-service" run as a child process, with systemd's notification socket played by
// the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"
#include "sas/client.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::platform::Fd;

Fd unix_socket(int type, const fs::path& path) {
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

class SasService : public ::testing::Test {
 protected:
  SasService() {
    notify_ = unix_socket(SOCK_DGRAM, dir_.path() / "notify");
    timeval tv{15, 0};
    ::setsockopt(notify_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void start(std::vector<std::string> prefix = {}) {
    std::vector<std::string> env = {"HOME=" + dir_.path().string(),
                                    "VELMORA_LOG_DIR=" + (dir_.path() / "logs").string(),
                                    "VELMORA_SAS_RUNTIME_DIR=" + (dir_.path() / "run").string(),
                                    "VELMORA_STATE_DIR=" + (dir_.path() / "state").string(),
                                    "NOTIFY_SOCKET=" + (dir_.path() / "notify").string(),
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
                                    "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = prefix;
    args.push_back(VELMORA_BINARY);
    args.push_back("--sas-service");
    child_ = velmora::testing::Process(std::move(args), std::move(env));
    ASSERT_TRUE(child_.running());
  }
  int wait() { return child_.wait(); }
  // The next notification, empty after the time-out.
  std::string notification() {
    char buf[256];
    ssize_t n = ::recv(notify_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs", ec))
      all += velmora::testing::read_file(e.path());
    return all;
  }
  fs::path socket() const { return dir_.path() / "run" / "sas.sock"; }

  velmora::testing::TempDir dir_{"velmora-sas-bin"};
  Fd notify_;
  velmora::testing::Process child_;
};

TEST_F(SasService, ReadyServesAndStopsOnSigterm) {
  start();
  EXPECT_EQ(notification(), "READY=1");
  // Served: this test is not in the console session (there is none here).
  // Ready is reported before the socket is bound.
  auto r = velmora::sas::sas_request({.socket = socket()});
  for (int i = 0; i < 500 && !r && r.error().word() == "service_unavailable"; ++i) {
    ::usleep(10000);
    r = velmora::sas::sas_request({.socket = socket()});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().word(), "not_console_session");
  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  EXPECT_EQ(notification(), "STOPPING=1");
  EXPECT_EQ(wait(), 0);
  auto text = logs();
  EXPECT_NE(text.find("listening on " + socket().string()), std::string::npos) << text;
  EXPECT_NE(text.find("sas request: not_console_session"), std::string::npos) << text;
  EXPECT_NE(text.find("stopping"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(SasService, LiveServerOnTheSocketFailsTheStart) {
  fs::create_directories(dir_.path() / "run");
  Fd other = unix_socket(SOCK_STREAM, socket());
  start();
  EXPECT_EQ(notification(), "READY=1");
  EXPECT_EQ(notification(), "STOPPING=1");
  EXPECT_EQ(wait(), 1);
  auto text = logs();
  const std::string line =
      "sas service: create pipe " + socket().string() + ": another server is listening";
  auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;  // before and after STOPPING
  EXPECT_TRUE(fs::exists(socket()));  // the other server's socket is left alone
}

TEST_F(SasService, RefusedWithoutRoot) {
  fs::create_directories(dir_.path() / "logs");
  fs::permissions(dir_.path() / "logs", fs::perms::all);
  fs::permissions(dir_.path(), fs::perms::all);
  start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(wait(), 1);
  auto text = logs();
  EXPECT_NE(text.find("service dispatcher: Operation not permitted"), std::string::npos) << text;
}

}  // namespace
