// Test support: a display name of the test's own in front of an X server.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

// A display reached through a TCP relay of the test's own to an X server's socket, named
// "127.0.0.1:<port - 6000>". cut() ends the relayed connections and refuses new ones while the
// relay keeps its port, so no other display can answer in its place; resume() relays to a server
// again. The relay holds a display's name as long as a test needs it, where a freed display
// number would soon be another test's.
class DisplayRelay {
 public:
  explicit DisplayRelay(const std::string& x_display) : x_socket_(socket_of(x_display)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot start the display relay");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DisplayRelay() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]})
      ::close(fd);
  }
  DisplayRelay(const DisplayRelay&) = delete;
  DisplayRelay& operator=(const DisplayRelay&) = delete;

  // Ephemeral ports are above 6000, so the display number is valid.
  std::string display() const { return "127.0.0.1:" + std::to_string(port_ - 6000); }

  // Closes every relayed connection; returns once they are closed.
  void cut() {
    std::unique_lock lock(m_);
    cut_ = true;
    (void)!::write(wake_[1], "x", 1);
    cv_.wait(lock, [&] { return cut_done_; });
  }
  // After cut(): relays new connections to `x_display` (as after a restart of the X server).
  void resume(const std::string& x_display) {
    std::lock_guard lock(m_);
    x_socket_ = socket_of(x_display);
    cut_ = cut_done_ = false;
  }

 private:
  static std::string socket_of(const std::string& x_display) {
    return "/tmp/.X11-unix/X" + x_display.substr(1);
  }
  int connect_x(const std::string& x_socket) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(x_socket.begin(), x_socket.end(), addr.sun_path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  void run() {
    std::vector<std::pair<int, int>> pairs;  // client, X server
    auto close_pair = [](const std::pair<int, int>& p) {
      ::close(p.first);
      ::close(p.second);
    };
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char buf[16];
        (void)!::read(wake_[0], buf, sizeof buf);
        std::lock_guard lock(m_);
        if (stop_) break;
        if (cut_ && !cut_done_) {
          for (const auto& p : pairs)
            close_pair(p);
          pairs.clear();
          cut_done_ = true;
          cv_.notify_all();
          continue;
        }
      }
      const std::size_t polled = pairs.size();  // a pair accepted now has no poll entry yet
      if (fds[1].revents) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        bool refuse;
        std::string x_socket;
        {
          std::lock_guard lock(m_);
          refuse = cut_;
          x_socket = x_socket_;
        }
        const int x = c >= 0 && !refuse ? connect_x(x_socket) : -1;
        if (x >= 0)
          pairs.emplace_back(c, x);
        else if (c >= 0)
          ::close(c);
      }
      std::vector<std::pair<int, int>> kept;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        bool ended = false;
        for (int side = 0; side < 2 && !ended && i < polled; ++side) {
          if (!fds[2 + 2 * i + side].revents) continue;
          const int from = side ? pairs[i].second : pairs[i].first;
          const int to = side ? pairs[i].first : pairs[i].second;
          char buf[65536];
          const ssize_t n = ::read(from, buf, sizeof buf);
          ended = n <= 0;
          for (ssize_t done = 0; !ended && done < n;) {
            const ssize_t w =
                ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            ended = w <= 0;
            done += w;
          }
        }
        if (ended)
          close_pair(pairs[i]);
        else
          kept.push_back(pairs[i]);
      }
      pairs = std::move(kept);
    }
    for (const auto& p : pairs)
      close_pair(p);
  }

  std::string x_socket_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool cut_ = false;
  bool cut_done_ = false;
  std::thread thread_;
};

}  // namespace velmora::testing
