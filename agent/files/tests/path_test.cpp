// Path rules on real folders: the text rules, the file root, links below it, and the '\' form.
#include "agent/files/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/files/fs.hpp"
#include "platform/testing/files.hpp"

namespace velmora::files {
namespace {

namespace fs = std::filesystem;

std::string refusal(const std::optional<std::string>& root, std::string_view path, bool links) {
  auto r = resolve_path(root, path, links);
  return r ? "" : r.error();
}

TEST(PathRules, NamesAndTexts) {
  const std::pair<std::string, std::string> names[] = {
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "name is not allowed"},
      {"", "name is not allowed"},
      {".", "name is not allowed"},
      {"..", "name is not allowed"},
      {"...", ""},
      {" x ", ""},
      {"a/b", "name contains a separator or control character"},
      {"a\\b", "name contains a separator or control character"},
      {"a\x7f", "name contains a separator or control character"},
      {"a\xc2\x85", "name contains a separator or control character"},
  };
  for (const auto& [name, want] : names)
    EXPECT_EQ(check_name(name).value_or(""), want) << name;

  std::string long_ok = "/" + std::string(4095, 'a');
  const std::pair<std::string, std::string> paths[] = {
      {"", "path length is out of range"},
      {"/" + std::string(4096, 'a'), "path length is out of range"},
      {long_ok, ""},
      {"/a\tb", "path contains a control character"},
      {"/a\xc2\x85", "path contains a control character"},
      {"/a/../b", "parent references are not allowed"},
      {"/a/..", "parent references are not allowed"},
      {"/a\\..\\b", "parent references are not allowed"},
      {"..\\x", "parent references are not allowed"},
      {"/a/.../b", ""},
      {"/a/./b", ""},
      {"/Users", ""},
      {"C:\\x", "path must be absolute"},
      {"c:/Users", "path must be absolute"},
      {"C:", "path must be absolute"},
      {"\\Users", "path must be absolute"},
      {"x/y", "path must be absolute"},
  };
  for (const auto& [path, want] : paths)
    EXPECT_EQ(check_path_text(path).value_or(""), want) << path.substr(0, 40);
}

TEST(PathRules, DefaultRootFollowsHomeThenUserprofile) {
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(default_file_root(), "/home/ann");
  unsetenv("HOME");
  setenv("USERPROFILE", "/home/bob", 1);
  EXPECT_EQ(default_file_root(), "/home/bob");
  unsetenv("USERPROFILE");
  EXPECT_EQ(default_file_root(), "/");
  setenv("HOME", home.c_str(), 1);
}

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "data").string();
    fs::create_directories(root_ + "/sub");
    velmora::testing::write_file(root_ + "/sub/f.txt", "x");
    fs::create_directories(dir_.path() / "outside");
    velmora::testing::write_file(dir_.path() / "outside/secret", "s");
    fs::create_symlink(dir_.path() / "outside", root_ + "/j");
    fs::create_symlink(dir_.path() / "outside/secret", root_ + "/sub/flink");
    // The sibling a '\' would reach if it were a name character.
    fs::create_directories(root_ + "\\x");
    velmora::testing::write_file(root_ + "\\x/s.txt", "sibling");
  }
  velmora::testing::TempDir dir_;
  std::string root_;
};

TEST_F(RootTest, RootRulesAndLinksBelowIt) {
  std::optional<std::string> root = root_;
  EXPECT_EQ(refusal(root, root_, false), "");
  EXPECT_EQ(refusal(root, root_ + "/sub/f.txt", true), "");
  EXPECT_EQ(refusal(root, root_ + "//sub/./f.txt", true), "");
  EXPECT_EQ(refusal(root, root_ + "X/y", false), "path is outside the file root");
  EXPECT_EQ(refusal(root, dir_.path().string() + "/outside/secret", false),
            "path is outside the file root");
  for (bool links : {false, true}) {
    EXPECT_EQ(refusal(root, root_ + "/j/secret", links), "symbolic links are not followed");
    EXPECT_EQ(refusal(root, root_ + "/j", links), "symbolic links are not followed");
    EXPECT_EQ(refusal(root, root_ + "/sub/flink", links), "symbolic links are not followed");
  }
  EXPECT_EQ(refusal(root, root_ + "/new/file.txt", true), "");
  EXPECT_EQ(refusal(std::string(dir_.path() / "missing"), "/x", false), "file root is missing");

  // "/…/data\x" is the sibling folder on Linux unless '\' is a separator: it becomes data/x.
  auto p = resolve_path(root, root_ + "\\x\\s.txt", false);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->text, root_ + "/x/s.txt");
  EXPECT_FALSE(stat_path(*p));  // data/x/s.txt does not exist; the sibling is never reached

  // A root given through a link is matched by its canonical form too.
  fs::create_symlink(root_, dir_.path() / "via");
  std::optional<std::string> via = (dir_.path() / "via").string();
  EXPECT_EQ(refusal(via, root_ + "/sub/f.txt", false), "");
  EXPECT_EQ(refusal(via, (dir_.path() / "via/sub/f.txt").string(), false), "");
}

TEST_F(RootTest, DescriptorsRefuseLinksSwappedInAfterTheCheck) {
  std::optional<std::string> root = root_;
  auto p = resolve_path(root, root_ + "/sub/f.txt", false);
  ASSERT_TRUE(p);
  // The folder becomes a link between the check and the use.
  fs::rename(root_ + "/sub", root_ + "/sub-old");
  fs::create_symlink(dir_.path() / "outside", root_ + "/sub");
  auto parent = open_parent(*p);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().code, "path_rejected");
  EXPECT_EQ(parent.error().message, "symbolic links are not followed");
}

TEST(PathRules, WithoutRootLinksAreCheckedOnlyWhenAsked) {
  velmora::testing::TempDir dir;
  fs::create_symlink(dir.path(), dir.path() / "l");
  std::string l = (dir.path() / "l").string();
  EXPECT_EQ(refusal(std::nullopt, l, false), "");
  EXPECT_EQ(refusal(std::nullopt, l, true), "symbolic links are not followed");
  EXPECT_EQ(refusal(std::nullopt, l + "-missing", true), "");
}

TEST(PathRules, SystemFileSystemsAreNotServed) {
  for (std::string path : {"/proc/self/environ", "/sys/kernel/notes"}) {
    auto p = resolve_path(std::nullopt, path, false);
    ASSERT_TRUE(p);
    auto parent = open_parent(*p);
    ASSERT_FALSE(parent) << path;
    EXPECT_EQ(parent.error().code, "path_rejected");
  }
}

TEST(FileOps, FreeNamesAndModificationTimes) {
  velmora::testing::TempDir dir;
  velmora::testing::write_file(dir.path() / "report.pdf", "");
  velmora::testing::write_file(dir.path() / "report (1).pdf", "");
  Fd d(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
  EXPECT_EQ(free_name(d.get(), "report.pdf"), "report (2).pdf");
  EXPECT_EQ(free_name(d.get(), "archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(free_name(d.get(), "README"), "README (1)");
  EXPECT_EQ(free_name(d.get(), ".profile"), ".profile (1)");
  EXPECT_EQ(free_name(d.get(), "end."), "end (1).");
  // Candidates fit in 255 bytes: the stem gives way first, whole characters at a time, then the
  // extension.
  std::string korean;
  for (int i = 0; i < 83; ++i)
    korean += "\xed\x95\x9c";  // 83 x U+D55C, 249 bytes
  struct Long {
    std::string name, want;
  } longs[] = {
      {std::string(251, 'a') + ".txt", std::string(247, 'a') + " (1).txt"},
      {std::string(255, 'b'), std::string(251, 'b') + " (1)"},
      {korean + "ab.txt", korean.substr(0, 246) + " (1).txt"},
      {"x." + std::string(253, 'e'), " (1)." + std::string(250, 'e')},
  };
  for (const auto& c : longs) {
    ASSERT_LE(c.name.size(), 255u);
    auto got = free_name(d.get(), c.name);
    ASSERT_TRUE(got);
    EXPECT_LE(got->size(), 255u);
    EXPECT_EQ(*got, c.want) << c.name.size();
  }

  velmora::testing::write_file(dir.path() / "t", "x");
  Fd f(::open((dir.path() / "t").c_str(), O_WRONLY));
  struct stat st;
  ASSERT_TRUE(set_mtime(f.get(), 0));
  ASSERT_EQ(::fstat(f.get(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
  EXPECT_TRUE(set_mtime(f.get(), kMaxMtime));  // the file system may clamp it
  ASSERT_TRUE(set_mtime(f.get(), 5));
  EXPECT_FALSE(set_mtime(f.get(), kMaxMtime + 1));
  ASSERT_EQ(::fstat(f.get(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 5);
}

TEST(FileOps, TreeRemovalNeverFollowsLinks) {
  velmora::testing::TempDir dir;
  velmora::testing::write_file(dir.path() / "keep/precious", "p");
  velmora::testing::write_file(dir.path() / "tree/a/b/c.txt", "c");
  fs::create_symlink(dir.path() / "keep", dir.path() / "tree/a/link-to-keep");
  fs::create_symlink(dir.path() / "keep/precious", dir.path() / "tree/file-link");
  auto p = resolve_path(std::nullopt, (dir.path() / "tree").string(), true);
  ASSERT_TRUE(p);
  auto parent = open_parent(*p);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(remove_entry(*parent));
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));
  EXPECT_EQ(velmora::testing::read_file(dir.path() / "keep/precious"), "p");
}

}  // namespace
}  // namespace velmora::files
