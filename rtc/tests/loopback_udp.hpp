// Test support: a UDP socket bound to 127.0.0.1 on a port the system picks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace velmora::rtc::testing {

// Binds `fd` to 127.0.0.1, port 0, and returns the address it got.
inline sockaddr_in bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

}  // namespace velmora::rtc::testing
