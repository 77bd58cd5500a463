// Programs started for the owner, with a stand-in "xdg-open" on PATH that writes down its pid and
// becomes a sleeper: what it holds is read from /proc while it runs.
#include "runtime/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/testing/files.hpp"
#include "platform/testing/holdings.hpp"
#include "platform/testing/process.hpp"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;
using velmora::testing::eventually;

TEST(StartProgram, TheOpenerInheritsNoDescriptorAndNoSignalState) {
  velmora::testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto opener = dir.path() / "xdg-open";
  velmora::testing::write_file(opener, "#!/bin/sh\necho $$ > " + pid_file.string() +
                                           ".part && mv " + pid_file.string() + ".part " +
                                           pid_file.string() + "\nexec /bin/sleep 60\n");
  fs::permissions(opener, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  // What this process holds as the agent does: a listening socket as Asio opens it, SIGTERM and
  // SIGINT blocked, SIGPIPE ignored.
  asio::io_context io;
  asio::ip::tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto started = [&] {
    velmora::testing::SignalsAsTheAgentHolds signals;
    return start_program(io.get_executor(), "xdg-open", {"https://example.test/"});
  }();
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(started) << started.error().full();

  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  const pid_t pid = std::stoi(velmora::testing::read_file(pid_file));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep";
  }));
  auto held = velmora::testing::holdings_of(pid);
  EXPECT_EQ(velmora::testing::extra_fds(held), "");
  EXPECT_EQ(held.sig_blk, "0000000000000000");
  EXPECT_EQ(velmora::testing::standard_signals(held.sig_ign), 0u) << held.sig_ign;
  // SIGTERM ends it, and the io context reaps it.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] {
    io.poll();
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velmora::runtime
