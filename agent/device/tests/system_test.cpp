#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/device/system.hpp"
#include "platform/testing/files.hpp"

namespace velmora::device {
namespace {

namespace fs = std::filesystem;

TEST(SystemIdentity, ReadsTheMachineAndTheUser) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const char* saved = std::getenv("USER");
  std::string saved_user = saved ? saved : "";

  ::setenv("USER", "clerk", 1);
  auto info = system_identity();
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, u.machine);
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_EQ(info.user, "clerk");
  EXPECT_EQ(info.version, program_version());
  EXPECT_GE(info.cpus, 1u);

  // Without USER the password database names the user.
  ::unsetenv("USER");
  EXPECT_EQ(system_identity().user, ::getpwuid(::geteuid())->pw_name);
  if (saved) ::setenv("USER", saved_user.c_str(), 1);

  // Only the processors this thread may run on count.
  std::uint32_t one = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    if (::sched_setaffinity(0, sizeof set, &set) == 0) one = system_identity().cpus;
  }).join();
  EXPECT_EQ(one, 1u);
}

TEST(FixedDisks, BlockDevicesOnceEachWithoutRemovableLoopOrPseudo) {
  testing::TempDir dir;
  const auto sys = dir.path() / "sys";
  auto device = [&](std::string devno, std::string disk, std::string part, std::string removable) {
    fs::create_directories(sys / "devices" / disk / part);
    testing::write_file(sys / "devices" / disk / "removable", removable + "\n");
    fs::create_directories(sys / "dev/block");
    fs::create_symlink(fs::path("../../devices") / disk / part, sys / "dev/block" / devno);
  };
  device("8:1", "sda", "sda1", "0");
  device("8:17", "sdb", "sdb1", "1");
  device("259:2", "nvme0n1", "nvme0n1p2", "0");
  device("7:0", "loop0", "", "0");
  const auto data = dir.path() / "data disk";
  const auto stick = dir.path() / "stick";
  fs::create_directories(data);
  fs::create_directories(stick);
  const std::string data_escaped = (dir.path() / "data\\040disk").string();

  testing::write_file(dir.path() / "mountinfo",
                      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                      "23 22 0:21 / /proc rw - proc proc rw\n"
                      "24 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
                      "25 22 259:2 / " +
                          data_escaped +
                          " rw - xfs /dev/nvme0n1p2 rw\n"
                          "26 22 8:1 /srv " +
                          stick.string() +
                          " rw - ext4 /dev/sda1 rw\n"
                          "27 22 8:17 / " +
                          stick.string() +
                          " rw - vfat /dev/sdb1 rw\n"
                          "28 22 7:0 / " +
                          stick.string() +
                          " ro - squashfs /dev/loop0 ro\n"
                          "29 22 8:33 / /nowhere rw - ext4 /dev/sdc1 rw\n"
                          "30 22 259:2 / /does/not/exist rw - xfs /dev/nvme0n1p2 rw\n"
                          "garbage\n");

  auto disks = fixed_disks({dir.path() / "mountinfo", sys});
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].name, "/");
  EXPECT_EQ(disks[1].name, data.string());
  for (const auto& d : disks) {
    EXPECT_GT(d.total, 0u);
    EXPECT_LE(d.free, d.total);
  }
  EXPECT_TRUE(fixed_disks({dir.path() / "missing", sys}).empty());
}

}  // namespace
}  // namespace velmora::device
