/*
 * Gathers facts about the machine from system calls, /proc and /sys. The identity is read afresh
 * on each call and a failed source leaves a default in its field, while os_version and
 * computer_name work out their text once and keep it. fixed_disks joins the mount table with the
 * kernel's block device tree to choose which file systems to measure.
 */
#include "agent/device/system.hpp"

#include <pwd.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "agent/device/text.hpp"
#include "base/ascii.hpp"
#include "base/version.hpp"

namespace velmora::device {
namespace {

// An unset and an empty USER both lead to the password database, searched by effective user; no
// entry there gives an empty name.
std::string user_name() {
  if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') return u;
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return {};
}

// Undoes the octal escapes (\040 for a space) of a mount table field.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // All three digits must be present, otherwise the backslash is copied as it stands. \040 gives
    // 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    s.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the kernel says the block device (or the disk it is a partition of) is removable.
bool removable(const std::filesystem::path& dev) {
  std::error_code ec;
  auto real = std::filesystem::canonical(dev, ec);
  if (ec) return false;
  // A partition has no removable file of its own, but its directory lies inside that of its disk,
  // so the parent is asked next. The link must be resolved first, since the parent of the link
  // itself is not the disk.
  for (const auto& dir : {real, real.parent_path()}) {
    auto flag = first_line(dir / "removable");
    if (!flag.empty()) return flag == "1";
  }
  return false;
}

}  // namespace

std::string_view program_version() noexcept {
  return kVersion;
}

protocol::SysInfo system_identity() {
  protocol::SysInfo info;
  utsname u{};
  if (::uname(&u) == 0) {
    info.os = ascii_lower(u.sysname);
    info.arch = u.machine;
  }
  // One byte is held back in the call below, so even a cut-off name ends in a zero.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) info.hostname = host;
  info.user = user_name();
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  // A failed affinity call counts as one processor, so the figure is never 0.
  info.cpus = n > 0 ? static_cast<std::uint32_t>(n) : 1;
  info.version = program_version();
  return info;
}

const std::string& os_version() {
  static const std::string version = [] {
    utsname u{};
    if (::uname(&u) != 0) return std::string();
    std::string_view r = u.release;
    std::size_t end = 0;
    while (end < r.size() && ((r[end] >= '0' && r[end] <= '9') || r[end] == '.'))
      ++end;
    // Drops dots left at the end of the numeric run: a release "6.1.-rc" is first cut to "6.1."
    // and then to "6.1".
    while (end > 0 && r[end - 1] == '.')
      --end;
    return std::string(r.substr(0, end));
  }();
  return version;
}

std::string computer_name() {
  static const std::string name = [] {
    std::string host = system_identity().hostname;
    if (host.ends_with(".local")) host.resize(host.size() - 6);
    return host;
  }();
  return name;
}

std::vector<protocol::DiskUsage> fixed_disks(const DiskPaths& paths) {
  constexpr unsigned kRamMajor = 1, kLoopMajor = 7;
  std::vector<protocol::DiskUsage> out;
  std::set<std::string> seen;
  std::ifstream in(paths.mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream f(line);
    std::string id, parent, devno, root, mount_point;
    if (!(f >> id >> parent >> devno >> root >> mount_point)) continue;
    std::string word, fstype, source;
    // The number of optional fields varies, so words are skipped up to the lone "-". If it is
    // missing, the stream runs out and the next read rejects the line.
    while (f >> word && word != "-") {
    }
    if (!(f >> fstype >> source)) continue;
    unsigned major = 0;
    if (std::sscanf(devno.c_str(), "%u:", &major) != 1) continue;
    // Major 0 belongs to mounts without a block device of their own, such as proc and tmpfs.
    if (major == 0 || major == kRamMajor || major == kLoopMajor) continue;
    const auto dev = paths.sys / "dev/block" / devno;
    std::error_code ec;
    if (!std::filesystem::exists(dev, ec) || removable(dev)) continue;
    if (!seen.insert(devno).second) continue;

    const std::string where = unescape_mount_field(mount_point);
    struct statvfs st {};
    if (::statvfs(where.c_str(), &st) != 0) continue;
    const std::uint64_t total = std::uint64_t{st.f_blocks} * st.f_frsize;
    if (total == 0) continue;
    // f_bavail leaves out blocks reserved for root. Widening before the multiplication keeps large
    // disks from overflowing.
    out.push_back({where, total, std::uint64_t{st.f_bavail} * st.f_frsize});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace velmora::device
