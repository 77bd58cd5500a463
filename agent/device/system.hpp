// What the agent reports about the machine: its identity at registration and its fixed disks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace velmora::device {

// The program's version text.
std::string_view program_version() noexcept;

// Operating system and architecture as uname gives them ("linux", "x86_64"), the host name, the
// user (USER, else the password database), the processors this process may use, the version.
protocol::SysInfo system_identity();

// The kernel release's leading version number ("6.1.0" of "6.1.0-18-amd64"), read once.
const std::string& os_version();

// This computer's name for others: the identity's host name without one trailing ".local",
// worked out once per process.
std::string computer_name();

// Where the disk survey reads the mount table and the kernel's block devices.
struct DiskPaths {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sys = "/sys";
};

// Mounted block-device file systems that are neither removable nor loop or RAM disks, one per
// device (its first mount), with total and caller-available bytes, ordered by mount point.
// A disk whose sizes cannot be read, or whose total is 0, is left out.
std::vector<protocol::DiskUsage> fixed_disks(const DiskPaths& paths = {});

}  // namespace velmora::device
