#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "platform/testing/files.hpp"
#include "platform/testing/no_dac_override.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::NoDacOverride;
using velmora::testing::read_file;
using velmora::testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicTempPath, ReplacesTheExtension) {
  const fs::path dir = "/cfg";
  EXPECT_EQ(atomic_temp_path(dir / "agent.json", 4242), dir / "agent.tmp-4242");
  EXPECT_EQ(atomic_temp_path(dir / "audit-queue.jsonl", 4242), dir / "audit-queue.tmp-4242");
  EXPECT_EQ(atomic_temp_path(dir / "org-session", 4242), dir / "org-session.tmp-4242");
  EXPECT_EQ(atomic_temp_path(dir / ".hidden", 7), dir / ".hidden.tmp-7");
  EXPECT_EQ(atomic_temp_path(dir / "a.b.c", 7), dir / "a.b.tmp-7");
  EXPECT_EQ(atomic_temp_path("ui-port", 7), "ui-port.tmp-7");
}

TEST(WriteFileAtomic, ReplacesTheTargetAndCreatesFolders) {
  TempDir tmp;
  fs::path target = tmp.path() / "a" / "b" / "agent.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("first")));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("")));
  EXPECT_EQ(read_file(target), "");
  std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFF};
  ASSERT_TRUE(write_file_atomic(target, std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(read_file(target), std::string("\0\1\2\xFF", 4));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"agent.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, ReadOnlyFolderFailsAndKeepsTheTarget) {
  TempDir tmp;
  fs::path target = tmp.path() / "agent.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  Status r;
  {
    NoDacOverride guard;
    r = write_file_atomic(target, std::string_view("new"));
  }
  ASSERT_FALSE(r);
  std::string temp = (tmp.path() / fmt::format("agent.tmp-{}-", ::getpid())).string();
  EXPECT_TRUE(r.error().full().starts_with("create " + temp)) << r.error().full();
  EXPECT_TRUE(r.error().full().ends_with(": Permission denied")) << r.error().full();
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"agent.json"});
}

TEST(WriteFileAtomic, FailedWriteRemovesTheTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp.path() / "audit-queue.jsonl";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  // A file-size limit makes the write itself fail with EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "File too large");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"audit-queue.jsonl"});
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryFile) {
  TempDir tmp;
  // A non-empty folder in the target's place cannot be replaced by a file.
  fs::path target = tmp.path() / "org-session";
  fs::create_directories(target / "inner");
  auto r = write_file_atomic(target, std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "rename into " + target.string());
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"org-session"});
}

TEST(WriteFileAtomic, UncreatableParentIsTheSystemError) {
  TempDir tmp;
  fs::path blocker = tmp.path() / "file";
  ASSERT_TRUE(write_file_atomic(blocker, std::string_view("x")));
  auto r = write_file_atomic(blocker / "sub" / "agent.json", std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Not a directory");
}

// Whatever stands at a name another user could guess is left alone: a pipe there would hold the
// writer, a file of theirs would receive the bytes.
TEST(WriteFileAtomic, NothingPlacedBesideTheTargetIsOpened) {
  TempDir tmp;
  fs::path target = tmp.path() / "ui-info.json";
  const fs::path guessed = atomic_temp_path(target, ::getpid());
  ASSERT_EQ(::mkfifo(guessed.c_str(), 0666), 0);
  auto done = std::async(std::launch::async,
                         [&] { return write_file_atomic(target, std::string_view("token")); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(guessed.c_str(), O_RDONLY | O_NONBLOCK));  // lets the writer go
    FAIL() << "the writer waits on the pipe";
  }
  ASSERT_TRUE(done.get());
  EXPECT_EQ(read_file(target), "token");
  EXPECT_TRUE(fs::is_fifo(guessed));
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"ui-info.json", guessed.filename().string()}));
}

}  // namespace
}  // namespace velmora::platform
