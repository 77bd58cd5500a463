// Small operating-system helpers shared by every library: system errors as values and the
// system's random generator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace velmora::platform {

// The text of a system error number ("Permission denied").
Error os_error(int err);

// The path of the running executable (/proc/self/exe); the error is the system's text.
Result<std::filesystem::path> running_executable();

// Checks that only root can change the file or what leads to it: once its links are resolved,
// the file and every folder on the way are owned by root, the file is writable by nobody else,
// and a folder is writable by others only with the sticky bit. Errors name the first part that
// fails.
Status check_root_owned_file(const std::filesystem::path& path);

// A file descriptor with one owner; closed when the owner goes.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const noexcept { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns the errno of a failed close, else 0.
  int close() noexcept;

 private:
  int fd_;
};

// openat2() of `path` beneath the folder `dirfd` without following any link (RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), with O_CLOEXEC added to `flags`; an empty path
// opens the folder itself. The descriptor, or -1 with errno set.
int open_beneath(int dirfd, const char* path, int flags) noexcept;

// Writes all of `bytes`, retrying short and interrupted writes; returns 0 or the errno.
int write_all(int fd, std::string_view bytes) noexcept;

// Fills `out` from the operating system's random generator (getrandom).
Status fill_random(std::span<std::uint8_t> out);

}  // namespace velmora::platform
