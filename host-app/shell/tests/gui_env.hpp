// Test support for the window tests: an Xvfb server and a session bus of the test's own, set in
// the environment before GTK starts, and a small HTTP server for test pages.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"
#include "platform/testing/xvfb.hpp"

namespace velmora::host::shell::testing {

namespace fs = std::filesystem;

// Xvfb with -displayfd and a dbus-daemon, both ended with the owner.
class DesktopSession {
 public:
  DesktopSession() : dir_("velmora-gui") {
    xvfb_ = velmora::testing::Xvfb::start("1280x1024x24");
    if (!xvfb_) return;
    display_ = xvfb_->display();
    bus_address_ = "unix:path=" + (dir_.path() / "bus").string();
    // The bus's output goes nowhere: a service it starts (a web view's accessibility registry)
    // outlives the test and would otherwise hold the test's output, so ctest waits for it.
    bus_ = velmora::testing::Process(
        {"sh", "-c",
         "exec dbus-daemon --config-file=/usr/share/dbus-1/session.conf --address=\"$0\" --nofork "
         "--nopidfile </dev/null >/dev/null 2>&1",
         bus_address_});
    if (!velmora::testing::wait_until_listening(dir_.path() / "bus")) return;
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    ready_ = true;
  }

  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  const fs::path& dir() const { return dir_.path(); }

  // Points this process at the session (before GTK starts).
  void enter() const {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus: the bus would start its services, which outlive the test's bus and
    // hold the test's output open.
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }

 private:
  velmora::testing::TempDir dir_;
  std::unique_ptr<velmora::testing::Xvfb> xvfb_;
  velmora::testing::Process bus_;
  std::string display_, bus_address_;
  bool ready_ = false;
};

// Iterates the main context until `done` holds, at most `limit`.
template <class P>
bool spin_until(P done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Serves one fixed HTML page for every path on 127.0.0.1, on a thread of its own.
class PageServer {
 public:
  explicit PageServer(std::string html)
      : html_(std::move(html)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PageServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      ++requests_;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<boost::asio::streambuf>();
      boost::asio::async_read_until(
          *socket, *buf, "\r\n\r\n",
          [this, socket, buf](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            auto reply = std::make_shared<std::string>(
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
                "close\r\nContent-Length: " +
                std::to_string(html_.size()) + "\r\n\r\n" + html_);
            boost::asio::async_write(*socket, boost::asio::buffer(*reply),
                                     [socket, reply](boost::system::error_code, std::size_t) {
                                       boost::system::error_code ignored;
                                       socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                        ignored);
                                     });
          });
      accept();
    });
  }

  std::string html_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

}  // namespace velmora::host::shell::testing
