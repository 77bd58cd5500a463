// Files a user may have named, read as root reads them, and the root-owned check.
#include "platform/os.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/testing/files.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(NamedFile, ReadOnlyWhenTheOpenFileIsRegularOwnedAndClosedToOthers) {
  TempDir dir;
  const auto d = dir.path();
  write_file(d / "mine", "bytes");
  ::chmod((d / "mine").c_str(), 0600);
  write_file(d / "theirs", "x");
  ASSERT_EQ(::chown((d / "theirs").c_str(), 1234, 1234), 0);
  write_file(d / "open", "x");
  ::chmod((d / "open").c_str(), 0646);
  write_file(d / "big", std::string(20, 'x'));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink(d / "mine", d / "link");
  fs::create_directory_symlink(d, d / "folder-link");
  struct Case {
    fs::path path;
    bool links_on_the_way;
    std::string outcome;  // the bytes, or the end of the error
  } cases[] = {
      {d / "mine", false, "bytes"},
      {d / "folder-link" / "mine", true, "bytes"},
      {d / "folder-link" / "mine", false, "passes a symbolic link"},
      {d / "link", true, "passes a symbolic link"},
      {d / "fifo", true, "is not a regular file"},
      {d, true, "is not a regular file"},
      {d / "theirs", true, "is not owned by root"},
      {d / "open", true, "may be changed by other users"},
      {d / "big", true, "is too large"},
  };
  for (const auto& c : cases) {
    NamedFileRule rule;
    rule.owners = {0};
    rule.max_size = 10;
    rule.links_on_the_way = c.links_on_the_way;
    auto read = read_named_file(c.path, rule);
    const std::string got = read ? *read : read.error().full();
    EXPECT_TRUE(got.ends_with(c.outcome)) << c.path << ": " << got;
  }
}

TEST(NamedFile, RootOwnedCheckGivesThePathItChecked) {
  TempDir dir;
  write_file(dir.path() / "ca.pem", "pem");
  fs::create_symlink(dir.path() / "ca.pem", dir.path() / "link.pem");
  auto checked = check_root_owned_file(dir.path() / "link.pem");
  ASSERT_TRUE(checked) << checked.error().full();
  EXPECT_EQ(*checked, fs::canonical(dir.path() / "ca.pem"));
}

}  // namespace
}  // namespace velmora::platform
