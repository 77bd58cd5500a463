/*
 * Drives SaveState directly in real temporary folders and checks the disk as well as the returned
 * values. The tests follow one path as far as they need it: remember_download_dir admits a folder
 * for a window label, begin_save creates the file and gives an id, write_save appends to it, and
 * finish_save or abort_save closes it, keeping or deleting the file. Two tests change process-wide
 * settings, the umask and the file-size limit with its signal, and restore them before judging the
 * save's outcome.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host-app/save/commands.hpp"
#include "host-app/save/names.hpp"
#include "host-app/save/save_state.hpp"
#include "platform/testing/files.hpp"

namespace velmora::host::save {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Borrows the text. A temporary string as the argument is fine within a single call, since it
// lives until the full expression ends, but the span must not be kept beyond that.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveNames, RulesAndFreeNameSearchInARealFolder) {
  struct Case {
    std::vector<std::string> present;
    std::string proposed;
    std::string created;
  };
  // Leading spaces, the wide and no-break ones included, are trimmed, while a leading tab is a
  // control character and becomes "_". The two bytes C2 85 are one character and give one "_".
  // Device names are matched without regard to case on the part before the first dot, so
  // "nul.tar.gz" gets a prefix, but "COM10.log" and "con .txt" do not.
  const Case cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"report (1).pdf"}, "report.pdf", "report.pdf"},
      {{"notes"}, "notes", "notes (1)"},
      {{".profile"}, ".profile", ".profile (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{}, "a/b\\c.txt", "c.txt"},
      {{}, "", "download"},
      {{}, ".", "download"},
      {{}, "..", "download"},
      {{}, "...", "download"},
      {{}, " . . ", "download"},
      {{}, "dir/", "download"},
      {{"download"}, "../..", "download (1)"},
      {{}, "re:port?.pdf", "re_port_.pdf"},
      {{}, "a\"b*c<d>e|f", "a_b_c_d_e_f"},
      {{}, "in\tside", "in_side"},
      {{}, "\tlead", "_lead"},
      {{}, "del\x7f", "del_"},
      {{}, "c1\xc2\x85x", "c1_x"},
      {{}, "  report.pdf", "report.pdf"},
      {{}, "report.pdf. . ", "report.pdf"},
      {{}, "\xe3\x80\x80wide.txt", "wide.txt"},
      {{}, "\xc2\xa0nbsp", "nbsp"},
      {{}, "보고서.hwp", "보고서.hwp"},
      {{}, "con.txt", "_con.txt"},
      {{}, "CON", "_CON"},
      {{}, "nul.tar.gz", "_nul.tar.gz"},
      {{}, "Com7.log", "_Com7.log"},
      {{}, "Lpt1", "_Lpt1"},
      {{}, "COM10.log", "COM10.log"},
      {{}, "console.txt", "console.txt"},
      {{}, "con .txt", "con .txt"},
      {{"_con.txt"}, "con.txt", "_con (1).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proposed);
    // Each row needs its own folder and state: several rows propose "report.pdf", and a file left
    // by one would take the name from the next.
    TempDir dir("save-names");
    for (const auto& p : c.present)
      testing::write_file(dir.path() / p, "old");
    SaveState state;
    state.remember_download_dir("main", dir.path().string());
    auto started = state.begin_save("main", dir.path().string(), c.proposed);
    ASSERT_TRUE(started) << started.error().what();
    EXPECT_EQ(started->name, c.created);
    EXPECT_TRUE(fs::exists(dir.path() / c.created));
    for (const auto& p : c.present)  // nothing present is touched
      EXPECT_EQ(testing::read_file(dir.path() / p), "old");
  }
}

// The umask is cleared so that the mode given to open reaches the file unchanged; under a mask of
// 022, a request for 0666 would also end as 0644 and pass. It is put back before the first
// assertion, because a failed ASSERT leaves the test at once.
TEST(SaveNames, FileIsCreatedForWritingOnlyWithMode0644) {
  TempDir dir("save-mode");
  SaveState state;
  state.remember_download_dir("main", dir.path().string());
  ::mode_t old = ::umask(0);
  auto started = state.begin_save("main", dir.path().string(), "x.bin");
  ::umask(old);
  ASSERT_TRUE(started);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "x.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SaveNames, ABrokenLinkTakesItsName) {
  TempDir dir("save-link");
  // The target does not exist, so a check that follows links would report the name as free.
  // create_free uses lstat, which sees the link itself, and moves on to the next candidate.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "report.pdf");
  SaveState state;
  state.remember_download_dir("viewer-0", dir.path().string());
  auto started = state.begin_save("viewer-0", dir.path().string(), "report.pdf");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->name, "report (1).pdf");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));  // the link was not followed
  EXPECT_TRUE(fs::is_symlink(dir.path() / "report.pdf"));
}

TEST(SaveNames, FolderPathsCompareByComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Both slashes separate, while repeated or trailing separators and "." drop out. ".." is kept
  // and not resolved, so "/tmp/x/.." differs from "/tmp"; if x were a link, the two could be
  // different folders.
  const Case cases[] = {
      {"/tmp/x", "/tmp/x", true},   {"/tmp/x", "/tmp/x/", true},  {"/tmp/x", "/tmp/x\\", true},
      {"/tmp/x", "\\tmp\\x", true}, {"/tmp//x", "/tmp/x", true},  {"/tmp/./x", "/tmp/x", true},
      {"/tmp/x", "/tmp/X", false},  {"/tmp/x", "tmp/x", false},   {"/tmp/x", "/tmp/x/y", false},
      {"/tmp/x", "/tmp", false},    {"/tmp/x/..", "/tmp", false}, {"", "/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(SaveState, FolderMustHaveBeenPickedInTheSameWindow) {
  TempDir dir("save-picked");
  const std::string d = dir.path().string();
  SaveState state;
  auto before = state.begin_save("main", d, "a.txt");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().what(), "folder was not chosen in this window");

  state.remember_download_dir("viewer-1", d);
  // Picks are kept per window label, so the folder viewer-1 picked admits nothing for viewer-2.
  auto other = state.begin_save("viewer-2", d, "a.txt");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "folder was not chosen in this window");
  // Picking a folder does not admit the folders beneath it; the whole path has to match.
  EXPECT_FALSE(state.begin_save("viewer-1", d + "/sub", "a.txt"));
  EXPECT_TRUE(entries(dir.path()).empty());

  // Other spellings of the same folder are the same folder; the file lands in the picked one.
  auto slash = state.begin_save("viewer-1", d + "/", "a.txt");
  auto back = state.begin_save("viewer-1", d + "\\", "a.txt");
  ASSERT_TRUE(slash && back);
  // The first save has already created "a.txt", so the second becomes "a (1).txt", which sorts
  // first because a space comes before a dot.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a (1).txt", "a.txt"}));
}

TEST(SaveState, RemovedFolderAnswersTheSystemErrorAndUsesNoId) {
  TempDir dir("save-removed");
  fs::path sub = dir.path() / "gone";
  fs::create_directory(sub);
  SaveState state;
  state.remember_download_dir("main", sub.string());
  state.remember_download_dir("main", dir.path().string());
  // Removed only after it was remembered, so the folder check still passes. The lstat in the
  // missing folder fails, which counts as a free name, and it is open that reports error 2.
  fs::remove(sub);
  auto failed = state.begin_save("main", sub.string(), "a.txt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "No such file or directory (os error 2)");
  auto ok = state.begin_save("main", dir.path().string(), "a.txt");
  ASSERT_TRUE(ok);
  // The id is counted up only after the file has been created, so the failed begin left 1 for this
  // one.
  EXPECT_EQ(ok->id, 1u);
}

TEST(SaveState, ChunksFollowInOrderAndEndingKeepsTheFile) {
  TempDir dir("save-write");
  SaveState state;
  state.remember_download_dir("viewer-3", dir.path().string());
  auto s = state.begin_save("viewer-3", dir.path().string(), "f.bin");
  ASSERT_TRUE(s);
  std::string big(1 << 20, 'z');
  // The empty chunk must succeed without adding anything, and the 1 MiB chunk must arrive whole
  // even if the system takes it in several writes.
  for (std::string_view chunk : {std::string_view("one,"), std::string_view(),
                                 std::string_view(big), std::string_view(",two")})
    ASSERT_TRUE(state.write_save("viewer-3", s->id, bytes(chunk)));
  ASSERT_TRUE(state.finish_save("viewer-3", s->id));
  // Finishing erases the entry, so a second finish finds no save under that id.
  auto again = state.finish_save("viewer-3", s->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "unknown save");
  EXPECT_EQ(testing::read_file(dir.path() / "f.bin"), "one," + big + ",two");
  EXPECT_EQ(state.open_saves(), 0u);
}

TEST(SaveState, AFailedWriteAnswersTheSystemErrorAndKeepsTheSaveOpen) {
  TempDir dir("save-efbig");
  SaveState state;
  state.remember_download_dir("main", dir.path().string());
  auto s = state.begin_save("main", dir.path().string(), "big.bin");
  ASSERT_TRUE(s);
  // A file-size limit makes the kernel refuse the bytes past it (EFBIG instead of SIGXFSZ).
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so it can be raised again without privileges. The first 3000
  // bytes fit below 4096; of the second 3000 the kernel takes 1096, and write_save's next try, for
  // the remaining 1904, fails with EFBIG.
  struct rlimit small = {4096, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = state.write_save("main", s->id, bytes(std::string(3000, 'a')));
  auto refused = state.write_save("main", s->id, bytes(std::string(3000, 'b')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(written);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "File too large (os error 27)");
  // What fitted stays; the save is still open for the page to end or abort.
  EXPECT_EQ(state.open_saves(), 1u);
  EXPECT_TRUE(state.finish_save("main", s->id));
  EXPECT_EQ(testing::read_file(dir.path() / "big.bin"),
            std::string(3000, 'a') + std::string(1096, 'b'));
}

TEST(SaveState, AnotherWindowsIdIsUnknownAndAbortOnlyDeletesOwnSaves) {
  TempDir dir("save-owner");
  SaveState state;
  state.remember_download_dir("viewer-0", dir.path().string());
  auto s = state.begin_save("viewer-0", dir.path().string(), "mine.txt");
  ASSERT_TRUE(s);
  // All three calls run before the first check, as the list is built in full. They cover a foreign
  // write, a foreign finish, where even "main" has no say over a viewer's save, and an id not yet
  // given out.
  for (auto r : {state.write_save("viewer-1", s->id, bytes("x")), state.finish_save("main", s->id),
                 state.write_save("viewer-0", s->id + 1, bytes("x"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "unknown save");
  }
  state.abort_save("viewer-1", s->id);  // another window's id: nothing happens
  state.abort_save("viewer-0", 999);
  // abort_save returns nothing, so the count and the write that follows are what show that the
  // save survived.
  EXPECT_EQ(state.open_saves(), 1u);
  EXPECT_TRUE(state.write_save("viewer-0", s->id, bytes("still open")));

  state.abort_save("viewer-0", s->id);
  EXPECT_FALSE(fs::exists(dir.path() / "mine.txt"));
  EXPECT_EQ(state.write_save("viewer-0", s->id, bytes("x")).error().what(), "unknown save");
}

TEST(SaveState, ForgettingAWindowDeletesItsPartialFilesAndFolders) {
  TempDir dir("save-forget");
  const std::string d = dir.path().string();
  SaveState state;
  state.remember_download_dir("viewer-5", d);
  state.remember_download_dir("main", d);
  auto a = state.begin_save("viewer-5", d, "a.part");
  auto b = state.begin_save("viewer-5", d, "b.part");
  // Shares the folder with viewer-5's saves, to show that forgetting goes by window label and not
  // by folder.
  auto m = state.begin_save("main", d, "keep.txt");
  ASSERT_TRUE(a && b && m);
  ASSERT_TRUE(state.write_save("viewer-5", a->id, bytes("half")));

  state.forget_window_saves("viewer-5");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(state.write_save("viewer-5", a->id, bytes("x")).error().what(), "unknown save");
  // The pick is gone too: the window must pick the folder again before it can save there.
  EXPECT_EQ(state.begin_save("viewer-5", d, "c").error().what(),
            "folder was not chosen in this window");
  EXPECT_TRUE(state.write_save("main", m->id, bytes("x")));
  EXPECT_EQ(state.open_saves(), 1u);
}

TEST(SaveState, IdsRunFromOneOverAllWindowsAndAreNeverReused) {
  TempDir dir("save-ids");
  const std::string d = dir.path().string();
  SaveState state;
  state.remember_download_dir("main", d);
  state.remember_download_dir("viewer-0", d);
  std::vector<std::uint64_t> ids;
  // viewer-9 has picked no folder, so its begin is refused and uses no id: four calls give three
  // ids.
  for (std::string_view label : {"main", "viewer-0", "viewer-9", "main"}) {
    auto s = state.begin_save(label, d, "n");
    if (s) {
      ids.push_back(s->id);
      // Aborting deletes the file and frees the name "n" for the next round, but the id is not
      // given out again.
      state.abort_save(label, s->id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(SaveState, OpenSavesAreCapped) {
  TempDir dir("save-cap");
  const std::string d = dir.path().string();
  SaveState state;
  state.remember_download_dir("main", d);
  std::vector<std::uint64_t> ids;
  // None of these saves is finished, so each keeps its place under the cap. The files are "f" and
  // then "f (1)" to "f (63)".
  for (std::size_t i = 0; i < kMaxOpenSaves; ++i) {
    auto s = state.begin_save("main", d, "f");
    ASSERT_TRUE(s) << i;
    ids.push_back(s->id);
  }
  auto over = state.begin_save("main", d, "f");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "too many open saves (at most 64)");
  EXPECT_EQ(entries(dir.path()).size(), kMaxOpenSaves);  // the refused save left no file
  // Finishing frees a place but keeps the file, so the next save becomes "f (64)". Its id is 65,
  // since the refused begin used none.
  ASSERT_TRUE(state.finish_save("main", ids.front()));
  auto next = state.begin_save("main", d, "f");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, kMaxOpenSaves + 1);
  state.forget_window_saves("main");
}

TEST(SaveState, ConcurrentBeginsNeverChooseTheSameName) {
  TempDir dir("save-race");
  const std::string d = dir.path().string();
  SaveState state;
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  for (int t = 0; t < kThreads; ++t)
    state.remember_download_dir(fmt::format("viewer-{}", t), d);
  // One list per thread, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<std::string>> names(kThreads);
  {
    // The inner scope ends the jthreads, whose destructors join, so every name is recorded before
    // the lists are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string label = fmt::format("viewer-{}", t);
        for (int i = 0; i < kEach; ++i) {
          auto s = state.begin_save(label, d, "same.bin");
          // A refused begin is only skipped here; it would show below as a total short of 6 * 8 =
          // 48. At most six saves are open at once, well under the cap.
          if (!s) continue;
          names[t].push_back(s->name);
          (void)state.write_save(label, s->id, bytes(label));
          (void)state.finish_save(label, s->id);
        }
      });
    }
  }
  std::set<std::string> all;
  for (const auto& n : names)
    for (const auto& name : n)
      EXPECT_TRUE(all.insert(name).second) << name;
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  // As many files as names: begin_save holds the lock over both the search and the creation, so no
  // two threads ended up sharing a file.
  EXPECT_EQ(entries(dir.path()).size(), all.size());
}

}  // namespace
}  // namespace velmora::host::save
