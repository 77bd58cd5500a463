#include "platform/os.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::platform {

Error os_error(int err) {
  return Error(std::generic_category().message(err));
}

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(ec.message()));
  return exe;
}

Status check_root_owned_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(Error(ec.message()).context(path.string()));
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0)
    return std::unexpected(os_error(errno).context(path.string()));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", real.string());
  if (st.st_uid != 0 || (st.st_mode & 022))
    return fail("{} may be changed by users other than root", real.string());
  for (auto dir = real.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0)
      return std::unexpected(os_error(errno).context(dir.string()));
    if (st.st_uid != 0 || ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)))
      return fail("{} is in {}, which users other than root may change", real.string(),
                  dir.string());
    if (dir == dir.root_path()) break;
  }
  return {};
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int open_beneath(int dirfd, const char* path, int flags) noexcept {
  struct open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, *path ? path : ".", &how, sizeof(how)));
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno).context("read the system random generator"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace velmora::platform
