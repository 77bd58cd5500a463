// Shared helpers of the service's tests: running tasks, child processes, a private bus with
// python3-dbusmock's logind, and the log recorder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "agent/runtime/runtime.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/process.hpp"

extern char** environ;

namespace velmora::sas::testing {

using velmora::testing::LogRecorder;
using velmora::testing::Process;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Waits until `pred` holds, at most `limit`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Output of a command line run through the shell.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  ::pclose(p);
  return out;
}

// A private bus with python3-dbusmock's logind on it.
class MockLogind {
 public:
  explicit MockLogind(const std::filesystem::path& dir)
      : address_("unix:path=" + (dir / "bus").string()),
        bus_({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
              "--address=" + address_, "--nofork", "--nopidfile"}) {
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "bus"); }));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      env.emplace_back(*e);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
    mock_ =
        Process({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, env);
    EXPECT_TRUE(
        eventually([&] { return call("org.freedesktop.DBus.Mock", "GetCalls", "").size(); }));
  }
  const std::string& address() const { return address_; }

  // busctl's answer to a method of logind's main object, empty on failure.
  std::string call(const std::string& iface, const std::string& method,
                   const std::string& args) const {
    return run_command("busctl --address=" + address_ + " call org.freedesktop.login1 " +
                       "/org/freedesktop/login1 " + iface + " " + method + " " + args +
                       " 2>/dev/null");
  }
  std::string mock(const std::string& method, const std::string& args) const {
    return call("org.freedesktop.DBus.Mock", method, args);
  }
  // The calls of one method as busctl prints them ("a(tav) 1 <time> 1 s \"c1\"").
  std::string calls_of(const std::string& method) const {
    return mock("GetMethodCalls", "s " + method);
  }

 private:
  std::string address_;
  Process bus_;
  Process mock_;
};

// Runs a task on the runtime and waits for it at most `limit`.
template <class T>
T run_task(runtime::Runtime& rt, runtime::Task<T> task,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto f = runtime::asio::co_spawn(rt.make_strand(), std::move(task), runtime::asio::use_future);
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
  return f.get();
}

}  // namespace velmora::sas::testing
