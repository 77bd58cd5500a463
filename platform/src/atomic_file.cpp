#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/log.hpp"
#include "platform/os.hpp"

namespace velmora::platform {

namespace {

int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid) {
  std::string name = target.filename().string();
  std::size_t dot = name.rfind('.');
  std::string suffix = "tmp-" + std::to_string(pid);
  if (dot == std::string::npos || dot == 0) {
    name += "." + suffix;
  } else {
    name.replace(dot + 1, std::string::npos, suffix);
  }
  return target.parent_path() / name;
}

Result<std::string> random_name_part() {
  std::array<std::uint8_t, 8> random{};
  if (auto ok = fill_random(random); !ok) return std::unexpected(ok.error());
  std::string part;
  for (std::uint8_t b : random)
    part += fmt::format("{:02x}", b);
  return part;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }

  // A fresh file under a name nobody can guess: nothing another user placed there beforehand
  // (a link, a pipe, a file of theirs) is ever opened.
  const std::string prefix = atomic_temp_path(target, static_cast<long>(::getpid())).string();
  std::filesystem::path temp;
  Fd fd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto part = random_name_part();
    if (!part) return std::unexpected(part.error());
    temp = prefix + "-" + *part;
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0 || errno != EEXIST) break;
  }
  if (fd.get() < 0) {
    return std::unexpected(os_error(errno).context(fmt::format("create {}", temp.string())));
  }
  int err = write_all(fd.get(), bytes);
  if (err == 0) err = fsync_retry(fd.get());
  if (err == 0) err = fd.close();
  if (err != 0) {
    fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err).context(fmt::format("rename into {}", target.string())));
  }

  // The target already holds the new bytes; a folder that cannot be flushed only weakens
  // durability, so it is logged, not reported as a failed write.
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  err = dir.get() < 0 ? errno : fsync_retry(dir.get());
  if (err != 0) {
    log::warn("agent::state", "flush folder of {}: {}", target.string(), os_error(err));
  }
  return {};
}

Status write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  return write_file_atomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velmora::platform
