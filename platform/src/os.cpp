#include "platform/os.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

Result<std::filesystem::path> check_root_owned_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(Error(ec.message()).context(path.string()));
  Fd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno).context(path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno).context(path.string()));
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
  return real;
}

namespace {

// The last part opened without following a link or waiting; with `links_on_the_way` false,
// every folder on the way too.
Result<Fd> open_named(const std::filesystem::path& path, bool links_on_the_way) {
  constexpr int kFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  auto refused = [&](int e) -> Result<Fd> {
    if (e == ELOOP || e == ENOTDIR) return fail("{} passes a symbolic link", path.string());
    return std::unexpected(os_error(e).context(path.string()));
  };
  if (!path.is_absolute()) return fail("{} is not an absolute path", path.string());
  if (links_on_the_way) {
    Fd fd(::open(path.c_str(), kFile));
    if (fd.get() < 0) return refused(errno);
    return fd;
  }
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error(errno));
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part.string());
  if (parts.empty()) return fail("{} names no file", path.string());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return fail("{} climbs out of a folder", path.string());
    const bool last = i + 1 == parts.size();
    Fd next(::openat(dir.get(), parts[i].c_str(),
                     last ? kFile : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (next.get() < 0) return refused(errno);
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

Result<std::string> read_named_file(const std::filesystem::path& path, const NamedFileRule& rule) {
  auto fd = open_named(path, rule.links_on_the_way);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error(errno).context(path.string()));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", path.string());
  if (std::find(rule.owners.begin(), rule.owners.end(), st.st_uid) == rule.owners.end())
    return fail("{} is not owned by {}", path.string(), rule.owners_text);
  if (st.st_mode & 022) return fail("{} may be changed by other users", path.string());
  if (static_cast<std::uint64_t>(st.st_size) > rule.max_size)
    return fail("{} is too large", path.string());
  // Read to the end: a file that grew past the limit since is too large as well.
  std::string bytes;
  char buf[16384];
  while (bytes.size() <= rule.max_size) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno).context(path.string()));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > rule.max_size) return fail("{} is too large", path.string());
  return bytes;
}

int close_on_exec(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return errno;
  return 0;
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
