// Test support: an Xvfb server of the test's own, on a display number it picks itself.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/child.hpp"

namespace velmora::testing {

namespace detail {

// The display ":N" an X server started with -displayfd writes to `fd`; empty when it has not
// within `limit`.
inline std::string read_display(int fd, std::chrono::milliseconds limit) {
  std::string number;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  if (number.find('\n') == std::string::npos) return {};
  return ":" + number.substr(0, number.find('\n'));
}

}  // namespace detail

// Xvfb with one screen and MIT-SHM, started with -displayfd, -noreset (drawn content and RandR
// monitors stay when the last client leaves) and no TCP; stopped with its owner.
class Xvfb {
 public:
  // `extra`: further Xvfb arguments, such as "-extension", "XFIXES" to leave one out (the
  // later of two settings of an extension wins). Throws
  // when the server has not told its display within 15 s.
  explicit Xvfb(const std::string& geometry = "1280x800x24",
                const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {"Xvfb",      "-displayfd", "3",          "-screen",
                                     "0",         geometry,     "+extension", "MIT-SHM",
                                     "-nolisten", "tcp",        "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = detail::spawn(argv, {}, -1, -1, fds[1]);
    ::close(fds[1]);
    display_ = pid_ > 0 ? detail::read_display(fds[0], std::chrono::seconds(15)) : "";
    ::close(fds[0]);
    if (display_.empty()) {
      kill();
      throw std::runtime_error("Xvfb did not start");
    }
  }
  // The same, or null when Xvfb cannot run here.
  static std::unique_ptr<Xvfb> start(const std::string& geometry,
                                     const std::vector<std::string>& extra = {}) {
    try {
      return std::make_unique<Xvfb>(geometry, extra);
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }
  ~Xvfb() { kill(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  // The environment of a program on this display.
  Env env() const { return {{"DISPLAY", display_}}; }
  // Stops the server (for lost-connection cases).
  void kill() {
    detail::terminate(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace velmora::testing
