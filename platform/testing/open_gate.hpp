// Test support: a disk that does not answer. Opens of files in one folder whose names begin with
// a prefix are held until release(), then refused, as is every later one; other opens pass.
// Built on fanotify permission events, which need CAP_SYS_ADMIN: see available().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::testing {

class OpenGate {
 public:
  static bool available() {
    int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  OpenGate(std::filesystem::path folder, std::string prefix)
      : folder_(std::filesystem::canonical(folder)), prefix_(std::move(prefix)) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
    EXPECT_GE(fd_, 0) << "fanotify_init";
    EXPECT_EQ(::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                              folder_.c_str()),
              0);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~OpenGate() {
    stopping_ = true;
    wake();
    thread_.join();
    for (int fd : {fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Whether an open is being held.
  bool someone_waits() const { return held_.load() > 0; }
  // Refuses the held opens and every later one: the write fails.
  void release() {
    released_ = true;
    wake();
  }

 private:
  void wake() { (void)!::write(wake_[1], "x", 1); }

  bool matches(int fd) const {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && path.parent_path() == folder_ && path.filename().string().starts_with(prefix_);
  }

  void answer(int fd, std::uint32_t response) const {
    fanotify_response r{fd, response};
    (void)!::write(fd_, &r, sizeof r);
    ::close(fd);
  }

  void run() {
    std::vector<int> held;
    while (!stopping_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents & POLLIN) {
        char c;
        (void)!::read(wake_[0], &c, 1);
      }
      if (released_ || stopping_) {
        for (int fd : held)
          answer(fd, FAN_DENY);
        held.clear();
        held_ = 0;
      }
      if (!(p[0].revents & POLLIN)) continue;
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); n > 0 && FAN_EVENT_OK(m, n);
           m = FAN_EVENT_NEXT(m, n)) {
        if (m->fd < 0) continue;
        if (!matches(m->fd)) {
          answer(m->fd, FAN_ALLOW);
        } else if (released_ || stopping_) {
          answer(m->fd, FAN_DENY);
        } else {
          held.push_back(m->fd);
          held_ = static_cast<int>(held.size());
        }
      }
    }
    for (int fd : held)
      answer(fd, FAN_DENY);
  }

  std::filesystem::path folder_;
  std::string prefix_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> released_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> held_{0};
  std::thread thread_;
};

}  // namespace velmora::testing
