// Test support: a private bus with python3-dbusmock's logind on it, and busctl to reach it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/process.hpp"

namespace velmora::testing {

class MockLogind {
 public:
  explicit MockLogind(const std::filesystem::path& dir)
      : address_("unix:path=" + (dir / "bus").string()),
        bus_({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
              "--address=" + address_, "--nofork", "--nopidfile"}) {
    EXPECT_TRUE(wait_until_listening(dir / "bus"));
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
                       "/org/freedesktop/login1 " + iface + " " + method + " " + args);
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

}  // namespace velmora::testing
