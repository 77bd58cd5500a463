#include "host-app/update/install.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/os.hpp"

namespace velmora::host::update {

namespace fs = std::filesystem;

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

Status sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", folder.string(), errno_text());
  int rc = ::fsync(fd);
  std::string err = rc == 0 ? "" : errno_text();
  ::close(fd);
  if (rc != 0) return fail("sync {}: {}", folder.string(), err);
  return {};
}

}  // namespace

Status exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string arg0 = program.string();
  argv.push_back(arg0.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program image must not inherit this one's sockets and files (a listening socket
  // kept open would hold its port): every descriptor past the standard three closes on exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    return fail("start {}: {}", program.string(), errno_text());
  ::execv(program.c_str(), argv.data());
  return fail("start {}: {}", program.string(), errno_text());
}

bool system_installation(const fs::path& executable) {
  const auto path = executable.lexically_normal();
  for (const fs::path root : {"/usr", "/opt"}) {
    auto rel = path.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

Result<Installation> current_installation() {
  auto running = platform::running_executable();
  if (!running || running->empty())
    return fail("cannot find the running executable: {}",
                running ? std::string() : running.error().what());
  fs::path exe = std::move(*running);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (!first) args.push_back(arg);
    first = false;
  }
  return Installation{exe, std::move(args), &exec_program};
}

Result<StagedPackage> StagedPackage::create(const Installation& where) {
  fs::path parent = where.executable.parent_path();
  std::string pattern = (parent / ".velmora-update-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700.
  if (!::mkdtemp(pattern.data()))
    return fail("create a folder in {}: {}", parent.string(), errno_text());
  fs::path folder = pattern;
  fs::path file = folder / where.executable.filename();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::string err = errno_text();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return fail("create {}: {}", file.string(), err);
  }
  return StagedPackage(folder, file, fd);
}

StagedPackage::StagedPackage(StagedPackage&& o) noexcept
    : folder_(std::move(o.folder_)), file_(std::move(o.file_)), fd_(o.fd_), size_(o.size_) {
  o.fd_ = -1;
  o.folder_.clear();
}

StagedPackage::~StagedPackage() {
  discard();
}

void StagedPackage::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    folder_.clear();
  }
}

Status StagedPackage::write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return fail("the package is closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write {}: {}", file_.string(), errno_text());
    data = data.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status StagedPackage::finish() {
  if (fd_ < 0) return fail("the package is closed");
  int rc = ::fsync(fd_);
  std::string err = rc == 0 ? "" : errno_text();
  ::close(fd_);
  fd_ = -1;
  if (rc != 0) return fail("sync {}: {}", file_.string(), err);
  return {};
}

Status install_package(StagedPackage package, const Installation& where) {
  if (package.fd_ >= 0) return fail("the package is not finished");
  if (::chmod(package.file().c_str(), 0755) != 0)
    return fail("make {} executable: {}", package.file().string(), errno_text());
  if (::rename(package.file().c_str(), where.executable.c_str()) != 0)
    return fail("replace {}: {}", where.executable.string(), errno_text());
  if (auto s = sync_folder(where.executable.parent_path()); !s) return s;
  package.discard();
  if (!where.exec) return fail("no way to start {} again", where.executable.string());
  return where.exec(where.executable, where.args);
}

}  // namespace velmora::host::update
