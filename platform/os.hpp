// Small operating-system helpers shared by every library: system errors as values and the
// system's random generator.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmora::platform {

// The text of a system error number ("Permission denied").
Error os_error(int err);

// The path of the running executable (/proc/self/exe); the error is the system's text.
Result<std::filesystem::path> running_executable();

// Checks that only root can change the file or what leads to it: once its links are resolved,
// the file and every folder on the way are owned by root, the file is writable by nobody else,
// and a folder is writable by others only with the sticky bit. Returns the path checked, with
// its links resolved: what stays there is root's. Errors name the first part that fails.
Result<std::filesystem::path> check_root_owned_file(const std::filesystem::path& path);

// What a file that a user may have named must be before this process reads it.
struct NamedFileRule {
  std::vector<uid_t> owners;              // its owner is one of these
  std::string_view owners_text = "root";  // who they are, for the error
  std::size_t max_size = 4 * 1024 * 1024;
  bool links_on_the_way = false;  // folders on the way may be links (the file itself never)
};

// Reads a file a user may have named, as root may: opened without following a link and without
// waiting (O_NOFOLLOW | O_NONBLOCK, so a FIFO or a device holds nobody), then the open file is
// checked (a regular file, owned by one of the rule's owners, writable by nobody else, not too
// large) and read from that descriptor. Errors: "<path> passes a symbolic link", "<path> is not
// a regular file", "<path> is not owned by <owners_text>", "<path> may be changed by other
// users", "<path> is too large", or the system's text.
Result<std::string> read_named_file(const std::filesystem::path& path, const NamedFileRule& rule);

// Marks a descriptor close-on-exec (for those opened by libraries that do not, such as Asio's
// sockets); returns 0 or the errno.
int close_on_exec(int fd) noexcept;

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
