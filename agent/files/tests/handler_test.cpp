// The file handler of one session over a real in-process data channel, on real files.
#include "agent/files/handler.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "agent/files/tests/harness.hpp"

namespace velmora::files {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Session;
namespace fm = protocol::file_msg;

// Returns the 32 raw bytes, not hexadecimal text, which is enough for comparing two contents.
std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The product alone would repeat every 256 bytes; adding i >> 8 shifts each following block by
// one, so byte 0 is 0 and byte 256 is 1. Swapped or lost blocks therefore change the content.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
  return s;
}

// Returns a view without copying, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class FileHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "root").string();
    fs::create_directories(root_);
  }
  // Fills in the test root when none is given, so tests that need a session without a root build
  // one directly. The state of the first session is handed to the later ones, which lets transfer
  // rows and arrived files outlive a session.
  std::unique_ptr<Session> session(Session::Options o = {}) {
    if (!o.root) o.root = root_;
    if (!o.state) o.state = state_ ? state_ : nullptr;
    auto s = std::make_unique<Session>(rt_, dir_.path(), std::move(o));
    state_ = s->link.state;
    return s;
  }
  std::string at(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Downloads `path`; returns the content and the payload sizes of its data frames.
  std::pair<std::string, std::vector<std::size_t>> download(Session& s, const std::string& path,
                                                            fm::DownloadReady* ready = nullptr) {
    auto r = s.ask_as<fm::DownloadReady>(fm::DownloadStart{11, path});
    if (ready) *ready = r;
    std::string content;
    std::vector<std::size_t> sizes;
    Bytes storage;
    for (;;) {
      // The frame's bytes are copied into `content` before `storage` is handed over again for the
      // next frame.
      auto f = s.next_frame(storage);
      if (!f) {
        ADD_FAILURE() << "download did not end";
        break;
      }
      if (auto* d = std::get_if<protocol::DataFrame>(&*f)) {
        EXPECT_EQ(d->job, r.job);
        content.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
        sizes.push_back(d->data.size());
        continue;
      }
      // The first message that is not data has to be the end of this very job; an error reply in
      // its place fails the test and also ends the loop.
      auto& m = std::get<protocol::FileMsg>(*f);
      EXPECT_EQ(m, protocol::FileMsg(fm::DownloadEnd{r.job})) << protocol::json::to_string(m);
      break;
    }
    return {content, sizes};
  }

  // A whole upload: start, data in pieces, end.
  void upload(Session& s, const std::string& path, std::string_view content, std::uint64_t mtime,
              std::uint64_t expect_offset = 0) {
    // The "overwrite" answer lets the helper work whether or not the target exists.
    auto ready =
        s.ask_as<fm::UploadReady>(fm::UploadStart{1, path, content.size(), mtime, "overwrite"});
    // The default of 0 also asserts that nothing was resumed, which the tests with prepared side
    // files rely on.
    ASSERT_EQ(ready.offset, expect_offset);
    // Continues at the offset the handler named. A content of 130000 bytes goes out as 60000,
    // 60000 and 10000; an empty one sends no data frame at all.
    for (std::size_t i = ready.offset; i < content.size(); i += 60000)
      s.data(ready.job, as_bytes(content.substr(i, 60000)));
    EXPECT_EQ(s.ask(fm::UploadEnd{2, ready.job}), protocol::FileMsg(fm::Ok{2}));
  }

  velmora::testing::TempDir dir_;
  runtime::Runtime rt_{2, 4};
  std::string root_;
  std::shared_ptr<state::AgentState> state_;
};

TEST_F(FileHandler, BrowsesATreeWithLinksFifosAndForeignNames) {
  velmora::testing::write_file(at("a.txt"), "hello");
  velmora::testing::write_file(at(".git/config"), "");
  fs::create_directories(at("dir"));
  velmora::testing::write_file(dir_.path() / "outside/secret", "s");
  fs::create_symlink(dir_.path() / "outside", at("dirlink"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // The byte 0xff cannot occur in UTF-8, so this name has no valid text form to send to the
  // viewer.
  velmora::testing::write_file(at("bad\xff"
                                  "name"),
                               "");
  velmora::testing::write_file(at("tab\tname"), "");
  auto s = session();

  auto listed = s->ask_as<fm::ListResult>(fm::List{1, root_, false});
  EXPECT_EQ(listed.path, root_);
  EXPECT_EQ(listed.sep, "/");
  std::map<std::string, protocol::Entry> by_name;
  for (auto& e : listed.entries)
    by_name[e.name] = e;
  // Seven entries exist in the root, but four are listed: .git is hidden, and the names with the
  // invalid byte and the tab are left out. Asking for hidden entries below adds just .git and
  // makes five.
  EXPECT_EQ(by_name.size(), 4u) << protocol::json::to_string(protocol::FileMsg(listed));
  EXPECT_EQ(by_name["a.txt"].kind, protocol::EntryKind::File);
  EXPECT_EQ(by_name["a.txt"].size, 5u);
  EXPECT_EQ(by_name["dir"].kind, protocol::EntryKind::Dir);
  EXPECT_EQ(by_name["dirlink"].kind, protocol::EntryKind::Symlink);
  // The protocol entry for a FIFO says File; that it is not a regular file comes out when a
  // download is tried.
  EXPECT_EQ(by_name["fifo"].kind, protocol::EntryKind::File);
  auto all = s->ask_as<fm::ListResult>(fm::List{2, "", true});
  EXPECT_EQ(all.path, root_);  // an empty path lists the root
  EXPECT_EQ(all.entries.size(), 5u);

  // Through a link below the root nothing is listed, whatever separator names it.
  EXPECT_EQ(s->ask_error(fm::List{3, at("dirlink"), false}),
            (fm::ErrorReply{3, "path_rejected", "symbolic links are not followed"}));
  // Backslashes count as separators as well, so this spelling reaches the same link and must be
  // refused in the same way.
  EXPECT_EQ(s->ask_error(fm::List{4, root_ + "\\dirlink\\", false}).message,
            "symbolic links are not followed");
  // Listing a missing folder is an error, while asking for the status of a missing path below is a
  // normal answer that says it does not exist.
  EXPECT_EQ(s->ask_error(fm::List{5, at("missing"), false}).code, "io");
  EXPECT_EQ(s->ask_error(fm::List{6, "C:\\Users", false}),
            (fm::ErrorReply{6, "path_rejected", "path must be absolute"}));
  EXPECT_EQ(s->ask_error(fm::Stat{7, "c:/x"}).message, "path must be absolute");
  // With a root set, the root itself is offered as the single drive.
  EXPECT_EQ(s->ask_as<fm::DrivesResult>(fm::Drives{8}).drives, std::vector<std::string>{root_});

  EXPECT_EQ(s->ask_as<fm::StatResult>(fm::Stat{9, at("missing")}),
            (fm::StatResult{9, false, false, 0, 0}));
  EXPECT_EQ(s->ask_as<fm::StatResult>(fm::Stat{10, at("dir")}).is_dir, true);
  EXPECT_EQ(s->ask_error(fm::Stat{11, at("dirlink")}).message, "symbolic links are not followed");

  // Replies from the viewer and unknown frames.
  EXPECT_EQ(s->ask_error(fm::Ok{5}), (fm::ErrorReply{0, "bad_request", "not a request"}));
  // Neither of these two frames may draw an answer, which the empty channel below confirms.
  s->frame(Bytes{9, 9});
  s->frame(Bytes{1, '{'});
  EXPECT_EQ(s->channel().pending(), 0u);
}

TEST_F(FileHandler, WithoutRootDrivesAreTheFileSystemRoot) {
  // Built directly because the fixture's session() would fill in a root.
  Session::Options o;
  auto s = std::make_unique<Session>(rt_, dir_.path(), o);
  EXPECT_EQ(s->ask_as<fm::DrivesResult>(fm::Drives{1}).drives, std::vector<std::string>{"/"});
  std::string l = (dir_.path() / "l").string();
  fs::create_symlink(root_, l);
  EXPECT_EQ(s->ask_as<fm::StatResult>(fm::Stat{2, l}).is_dir, false);  // the link itself
  // Without a root the whole file system is open, yet paths under /proc are still refused, for
  // deleting as well as for reading.
  EXPECT_EQ(s->ask_error(fm::Delete{3, "/proc/self/environ"}).code, "path_rejected");
  EXPECT_EQ(s->ask_error(fm::DownloadStart{4, "/proc/self/environ"}).code, "path_rejected");
}

TEST_F(FileHandler, ChangesNeverReplaceOrFollow) {
  velmora::testing::write_file(at("a"), "A");
  velmora::testing::write_file(at("b"), "B");
  velmora::testing::write_file(dir_.path() / "outside/secret", "s");
  fs::create_symlink(dir_.path() / "outside/secret", dir_.path() / "link-outside");
  auto s = session();

  EXPECT_EQ(s->ask(fm::Mkdir{1, at("new")}), protocol::FileMsg(fm::Ok{1}));
  EXPECT_TRUE(fs::is_directory(at("new")));
  // Creating a folder that exists is reported as an error, so the viewer can tell it from a folder
  // it has just made.
  EXPECT_EQ(s->ask_error(fm::Mkdir{2, at("new")}), (fm::ErrorReply{2, "exists", "already exists"}));
  EXPECT_EQ(s->ask_error(fm::Mkdir{3, at("no/such")}),
            (fm::ErrorReply{3, "not_found", "parent folder does not exist"}));

  // The refused rename must leave both files as they were: b is read next, and a is still there
  // for request 7.
  EXPECT_EQ(s->ask_error(fm::Rename{4, at("a"), at("b")}),
            (fm::ErrorReply{4, "exists", "target already exists"}));
  EXPECT_EQ(velmora::testing::read_file(at("b")), "B");
  EXPECT_EQ(s->ask_error(fm::Rename{5, root_, at("x")}).message, "the file root cannot be renamed");
  EXPECT_EQ(s->ask_error(fm::Rename{6, at("zz"), at("x")}),
            (fm::ErrorReply{6, "not_found", "source does not exist"}));
  // One path mixes both separators, and the file has to land in the folder and not under a name
  // containing backslashes.
  EXPECT_EQ(s->ask(fm::Rename{7, at("a"), root_ + "\\new\\a2"}), protocol::FileMsg(fm::Ok{7}));
  EXPECT_EQ(velmora::testing::read_file(at("new/a2")), "A");

  // A link is refused as a target of a change, with or without a root; its target stays.
  fs::create_symlink(dir_.path() / "outside/secret", at("flink"));
  // This session has no root, so the refusal below comes from the rule about links and not from a
  // root limit.
  auto free = std::make_unique<Session>(rt_, dir_.path(), Session::Options{});
  EXPECT_EQ(free->ask_error(fm::Delete{8, (dir_.path() / "link-outside").string()}).message,
            "symbolic links are not followed");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link-outside"));
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "outside/secret"), "s");
  // Below the root the link is not even named.
  EXPECT_EQ(s->ask_error(fm::Delete{9, at("flink")}).message, "symbolic links are not followed");
  EXPECT_EQ(s->ask_error(fm::Delete{10, root_}).message, "the file root cannot be deleted");
  EXPECT_EQ(s->ask_error(fm::Delete{11, at("gone")}),
            (fm::ErrorReply{11, "not_found", "does not exist"}));
  velmora::testing::write_file(at("new/deep/x"), "x");
  // The folder holds a2 and deep/x by now, so the delete has to work through a tree and not just
  // remove an empty folder.
  EXPECT_EQ(s->ask(fm::Delete{12, at("new")}), protocol::FileMsg(fm::Ok{12}));
  EXPECT_FALSE(fs::exists(at("new")));
}

TEST_F(FileHandler, RevealOpensFoldersNeverFiles) {
  velmora::testing::write_file(at("docs/r.pdf"), "%PDF");
  auto s = session();
  EXPECT_EQ(s->ask(fm::Reveal{1, at("docs")}), protocol::FileMsg(fm::Ok{1}));
  // For a file the folder around it is opened, which is why docs appears twice in the list below.
  EXPECT_EQ(s->ask(fm::Reveal{2, at("docs/r.pdf")}), protocol::FileMsg(fm::Ok{2}));
  EXPECT_EQ(s->opened(), (std::vector<std::string>{at("docs"), at("docs")}));
  // This folder does not exist either, so the message shows that the quote is checked before the
  // path is looked up.
  EXPECT_EQ(s->ask_error(fm::Reveal{3, at("do\"cs")}).message, "path contains a quote");
  EXPECT_EQ(s->ask_error(fm::Reveal{4, at("nothing")}),
            (fm::ErrorReply{4, "not_found", "does not exist"}));
  auto audits = s->audits->snapshot();
  // Two reveals succeeded and two were refused; just the successful ones are audited.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].first, "file_reveal");
  EXPECT_EQ(audits[0].second, (nlohmann::json{{"session", "s1"}, {"path", at("docs")}}));
}

TEST_F(FileHandler, DownloadsOnlyRegularFilesInFramesThePeerTakes) {
  fs::create_directories(at("d"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  velmora::testing::write_file(at("zero"), "");
  // One byte more than the largest frame payload of 131072, so that one file fits a single frame
  // exactly and the other needs a second frame.
  std::string big = pattern(131073);
  velmora::testing::write_file(at("131072"), big.substr(0, 131072));
  velmora::testing::write_file(at("131073"), big);
  // UTIME_OMIT leaves the access time alone; the modification time gets a fixed value that the
  // ready message must repeat.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("131073").c_str(), times, 0), 0);
  {
    auto s = session();
    EXPECT_EQ(s->ask_error(fm::DownloadStart{1, at("fifo")}),
              (fm::ErrorReply{1, "bad_request", "only regular files can be downloaded"}));
    EXPECT_EQ(s->ask_error(fm::DownloadStart{2, at("d")}).code, "bad_request");
    EXPECT_EQ(s->ask_error(fm::DownloadStart{3, at("none")}),
              (fm::ErrorReply{3, "not_found", "does not exist"}));

    fm::DownloadReady ready;
    auto [zero, zero_frames] = download(*s, at("zero"), &ready);
    EXPECT_EQ(ready.name, "zero");
    EXPECT_TRUE(zero.empty());
    EXPECT_TRUE(zero_frames.empty());
    ASSERT_TRUE(s->wait_status(ready.job, TransferStatus::Done));
    EXPECT_EQ(s->row(ready.job)->bytes, 0u);

    auto [exact, exact_frames] = download(*s, at("131072"));
    EXPECT_EQ(exact_frames, std::vector<std::size_t>{131072});
    auto [one_more, more_frames] = download(*s, at("131073"), &ready);
    // 131073 bytes are split into a full frame of 131072 and a rest of 1.
    EXPECT_EQ(more_frames, (std::vector<std::size_t>{131072, 1}));
    EXPECT_EQ(one_more, big);
    EXPECT_EQ(ready.size, 131073u);
    EXPECT_EQ(ready.mtime, 1700000000u);
    // The three refused requests took no number, so the empty, the exact and the larger file ran
    // as jobs 1, 2 and 3.
    EXPECT_EQ(ready.job, 3u);  // job numbers are taken by transfers only
  }
  // A viewer that takes 64 KiB messages gets frames cut to fit.
  Session::Options small;
  small.viewer_accepts = 65536;
  auto s = session(small);
  auto [content, frames] = download(*s, at("131073"));
  EXPECT_EQ(content, big);
  // Of the 65536 bytes the viewer takes, 5 go to the rest of the frame and 65531 to the data. Two
  // such frames carry 131062 bytes, leaving 11 for the third.
  EXPECT_EQ(frames, (std::vector<std::size_t>{65531, 65531, 11}));
}

TEST_F(FileHandler, ReplyLargerThanThePeerTakesBecomesAnError) {
  // The reply passes 65536 bytes once an entry takes 94 bytes on average, since 700 * 94 = 65800;
  // the names alone contribute up to 32 each.
  for (int i = 0; i < 700; ++i)
    velmora::testing::write_file(at("file-with-a-rather-long-name-" + std::to_string(i)), "");
  Session::Options small;
  small.viewer_accepts = 65536;
  auto s = session(small);
  // The error keeps the request number, so the viewer still learns which request failed instead of
  // waiting for a reply that cannot be sent.
  EXPECT_EQ(s->ask_error(fm::List{1, root_, false}),
            (fm::ErrorReply{1, "io", "the reply is larger than the viewer accepts"}));
}

TEST_F(FileHandler, UploadResumesInANewSessionAtThePartialsLength) {
  std::string content = pattern(1000000);
  std::string target = at("big.bin");
  std::uint32_t job;
  {
    auto s = session();
    auto ready = s->ask_as<fm::UploadReady>(
        fm::UploadStart{1, target, content.size(), 1600000000, std::nullopt});
    // The fields are the request, the job, the offset and whether the upload resumed.
    EXPECT_EQ(ready, (fm::UploadReady{1, 1, 0, false}));
    job = ready.job;
    EXPECT_TRUE(fs::exists(at(".big.bin.lvpart")));
    // The exact text matters: a later session has to read the same size and time back from it to
    // accept the partial.
    EXPECT_EQ(velmora::testing::read_file(at(".big.bin.lvmeta")),
              R"({"size":1000000,"mtime":1600000000})");
    // Eight frames of 50000 bytes bring the partial to 400000.
    for (std::size_t i = 0; i < 400000; i += 50000)
      s->data(job, as_bytes(std::string_view(content).substr(i, 50000)));
    // Ending the session has to let go of the partial's lock too, or the second session would be
    // told that another upload is running.
    s->end();  // the viewer's connection went away
    EXPECT_EQ(s->row(job)->status, TransferStatus::Disconnected);
  }
  EXPECT_EQ(fs::file_size(at(".big.bin.lvpart")), 400000u);
  {
    auto s = session();
    auto ready = s->ask_as<fm::UploadReady>(
        fm::UploadStart{1, target, content.size(), 1600000000, std::nullopt});
    // Job numbers belong to the session and begin at 1 again; the offset comes from the length of
    // the partial on disk.
    EXPECT_EQ(ready, (fm::UploadReady{1, 1, 400000, true}));
    // The remaining 600000 bytes go out as twelve frames. Starting at 0 instead would run past the
    // declared size.
    for (std::size_t i = 400000; i < content.size(); i += 50000)
      s->data(ready.job, as_bytes(std::string_view(content).substr(i, 50000)));
    EXPECT_EQ(s->ask(fm::UploadEnd{2, ready.job}), protocol::FileMsg(fm::Ok{2}));
    EXPECT_EQ(s->row(ready.job)->status, TransferStatus::Done);
  }
  EXPECT_EQ(sha256(velmora::testing::read_file(target)), sha256(content));
  EXPECT_FALSE(fs::exists(at(".big.bin.lvmeta")));
  EXPECT_FALSE(fs::exists(at(".big.bin.lvpart")));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The modification time is the one declared at the start, not the moment of the upload.
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  auto arrived = state_->take_arrived_files();
  // Both sessions share one state, so a single entry shows that the interrupted attempt did not
  // announce the file.
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].name, "big.bin");
}

TEST_F(FileHandler, UploadWithAnotherMtimeStartsOverAndEdgeCases) {
  velmora::testing::write_file(at(".u.bin.lvpart"), "stale!");
  velmora::testing::write_file(at(".u.bin.lvmeta"), R"({"size":10,"mtime":1})");
  velmora::testing::write_file(at("exists.txt"), "12345");
  fs::create_directories(at("folder"));
  auto s = session();
  // The size of 10 matches the stored meta file but the time is 2 instead of 1, so the six stale
  // bytes are thrown away and the partial starts empty.
  auto ready = s->ask_as<fm::UploadReady>(fm::UploadStart{1, at("u.bin"), 10, 2, std::nullopt});
  EXPECT_EQ(ready.offset, 0u);
  EXPECT_FALSE(ready.resumed);
  EXPECT_EQ(fs::file_size(at(".u.bin.lvpart")), 0u);
  s->data(ready.job, as_bytes("abc"));
  // An early end fails the upload but keeps its side files, so the missing seven bytes could still
  // follow in a new attempt.
  EXPECT_EQ(s->ask_error(fm::UploadEnd{2, ready.job}),
            (fm::ErrorReply{2, "io", "upload incomplete: 3 of 10 bytes"}));
  EXPECT_TRUE(fs::exists(at(".u.bin.lvmeta")));
  // The failed end already took the entry out of the table, so a second one finds nothing.
  EXPECT_EQ(s->ask_error(fm::UploadEnd{3, ready.job}),
            (fm::ErrorReply{3, "not_found", "no such upload"}));

  // Longer than declared; exactly declared; zero bytes.
  auto r2 = s->ask_as<fm::UploadReady>(fm::UploadStart{4, at("v.bin"), 3, 0, std::nullopt});
  // Four bytes for a declared three: the error arrives on its own with request number 0, because a
  // data frame is not a request.
  s->data(r2.job, as_bytes("abcd"));
  EXPECT_EQ(s->next(),
            protocol::FileMsg(fm::ErrorReply{0, "io", "upload is longer than declared"}));
  EXPECT_EQ(s->row(r2.job)->status, TransferStatus::Failed);
  upload(*s, at("w.bin"), "abc", 0);
  EXPECT_EQ(velmora::testing::read_file(at("w.bin")), "abc");
  upload(*s, at("empty"), "", 0);
  EXPECT_EQ(fs::file_size(at("empty")), 0u);

  EXPECT_EQ(s->ask_as<fm::Conflict>(fm::UploadStart{5, at("exists.txt"), 1, 0, std::nullopt}).size,
            5u);
  EXPECT_EQ(s->ask(fm::UploadStart{6, at("exists.txt"), 1, 0, "skip"}),
            protocol::FileMsg(fm::Skipped{6}));
  // The answer "rename" exists for fetches but not for uploads.
  EXPECT_EQ(s->ask_error(fm::UploadStart{7, at("exists.txt"), 1, 0, "rename"}).message,
            "on_conflict must be overwrite or skip");
  EXPECT_EQ(s->ask_error(fm::UploadStart{8, at("folder"), 1, 0, "overwrite"}),
            (fm::ErrorReply{8, "exists", "a folder has this name"}));
  // The conflict, the skip and the refused answer were all settled before any side file was
  // created.
  EXPECT_FALSE(fs::exists(at(".exists.txt.lvpart")));
}

TEST_F(FileHandler, SideFilesNeverFollowPlantedLinks) {
  velmora::testing::write_file(dir_.path() / "victim", "do not touch");
  fs::create_symlink(dir_.path() / "victim", at(".t.bin.lvpart"));
  fs::create_symlink(dir_.path() / "victim", at(".t.bin.lvmeta"));
  auto s = session();
  // Opening a side file refuses the link, and unlinking removes the link itself and not what it
  // points to, so both side files are created anew and the upload starts at 0.
  upload(*s, at("t.bin"), "new content", 0);
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "victim"), "do not touch");
  EXPECT_EQ(velmora::testing::read_file(at("t.bin")), "new content");

  // A partial that is a second name of another file is not appended to.
  velmora::testing::write_file(dir_.path() / "victim2", "abc");
  // Everything else about this partial would allow resuming: it is a regular file of ours, 3 of 6
  // bytes long, with a matching meta file. The link count of 2 is what rules it out, and unlinking
  // then removes just this second name.
  fs::create_hard_link(dir_.path() / "victim2", at(".h.bin.lvpart"));
  velmora::testing::write_file(at(".h.bin.lvmeta"), R"({"size":6,"mtime":0})");
  upload(*s, at("h.bin"), "uvwxyz", 0);
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "victim2"), "abc");
  EXPECT_EQ(velmora::testing::read_file(at("h.bin")), "uvwxyz");

  // A 248-byte name would need a 256-byte side name.
  std::string long_name(248, 'n');
  EXPECT_EQ(s->ask_error(fm::UploadStart{1, at(long_name), 1, 0, std::nullopt}),
            (fm::ErrorReply{1, "path_rejected", "name is too long for an upload"}));
  // 247 bytes is the longest name accepted, because the side name then has exactly 255.
  auto ok =
      s->ask_as<fm::UploadReady>(fm::UploadStart{2, at(std::string(247, 'n')), 1, 0, std::nullopt});
  EXPECT_EQ(ok.offset, 0u);
}

TEST_F(FileHandler, TwoUploadsOfOneTargetDoNotInterleave) {
  auto a = session();
  Session::Options other;
  other.id = "s2";
  auto b = session(other);
  auto first = a->ask_as<fm::UploadReady>(fm::UploadStart{1, at("same"), 6, 9, std::nullopt});
  a->data(first.job, as_bytes("abc"));
  // The other session asks for the same file with the same size and time: it would resume.
  EXPECT_EQ(b->ask_error(fm::UploadStart{1, at("same"), 6, 9, std::nullopt}),
            (fm::ErrorReply{1, "io", "another upload of this file is running"}));
  // With another size the meta file no longer matches, so this request would start over and delete
  // the partial. It is refused by the check for a held lock, which runs before the delete.
  EXPECT_EQ(b->ask_error(fm::UploadStart{2, at("same"), 7, 9, std::nullopt}).code, "io");
  // The first upload goes on as if nothing had happened, which shows that the refused attempts
  // left its partial in place.
  a->data(first.job, as_bytes("def"));
  EXPECT_EQ(a->ask(fm::UploadEnd{3, first.job}), protocol::FileMsg(fm::Ok{3}));
  EXPECT_EQ(velmora::testing::read_file(at("same")), "abcdef");
}

TEST_F(FileHandler, GatesAndARefusedDataFrameFailsItsUpload) {
  auto s = session();
  auto ready = s->ask_as<fm::UploadReady>(fm::UploadStart{1, at("g.bin"), 6, 0, std::nullopt});
  s->data(ready.job, as_bytes("abc"));
  s->gates.covered = true;
  s->data(ready.job, as_bytes("def"));  // lost under the cover
  // The reply has request number 0, since it answers a data frame. The upload has to fail because
  // the three lost bytes would leave a gap in the file.
  EXPECT_EQ(s->next(), protocol::FileMsg(
                           fm::ErrorReply{0, "permission_denied", "financial screen protection"}));
  EXPECT_EQ(s->row(ready.job)->status, TransferStatus::Failed);
  EXPECT_FALSE(fs::exists(at(".g.bin.lvmeta")));  // the partial cannot be resumed
  EXPECT_EQ(s->ask_error(fm::Stat{2, root_}),
            (fm::ErrorReply{2, "permission_denied", "financial screen protection"}));
  s->gates.covered = false;
  // Asks with the same size and time as before, so the removed meta file is what makes it start at
  // 0.
  auto again = s->ask_as<fm::UploadReady>(fm::UploadStart{3, at("g.bin"), 6, 0, std::nullopt});
  EXPECT_EQ(again.offset, 0u);

  s->gates.file_allowed = false;
  EXPECT_EQ(s->ask_error(fm::Stat{4, root_}),
            (fm::ErrorReply{4, "permission_denied", "file permission is off"}));
  // The screenshot is served without the file right, and counts as a transfer.
  s->screenshot = [] {
    return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  };
  auto shot = s->ask_as<fm::DownloadReady>(fm::Screenshot{5});
  EXPECT_EQ(shot.name, "screenshot.png");
  EXPECT_EQ(shot.size, 3u);
  // The screenshot takes its number from the same counter as uploads and downloads.
  EXPECT_EQ(shot.job, again.job + 1);
  EXPECT_EQ(s->next(), protocol::FileMsg(fm::DownloadEnd{shot.job}));
  // The viewer gets a general message; the text "no display" stays on this side.
  s->screenshot = [] { return Result<std::vector<std::uint8_t>>(fail("no display")); };
  EXPECT_EQ(s->ask_error(fm::Screenshot{6}), (fm::ErrorReply{6, "io", "screenshot failed"}));
  s->gates.admitted = false;
  // Admission comes before everything else and also blocks the screenshot, which needs no file
  // right.
  EXPECT_EQ(s->ask_error(fm::Screenshot{7}), (fm::ErrorReply{7, "not_admitted", "not admitted"}));
}

TEST_F(FileHandler, CancelAndTheEndOfTheSessionsTransfers) {
  std::string big = pattern(64 * 1024 * 1024);
  velmora::testing::write_file(at("big"), big);
  velmora::testing::write_file(at("small"), "s");
  auto s = session();
  auto up = s->ask_as<fm::UploadReady>(fm::UploadStart{1, at("c.bin"), 10, 0, std::nullopt});
  EXPECT_EQ(s->ask(fm::Cancel{2, up.job}), protocol::FileMsg(fm::Ok{2}));
  EXPECT_EQ(s->row(up.job)->status, TransferStatus::Cancelled);
  EXPECT_FALSE(fs::exists(at(".c.bin.lvpart")));
  EXPECT_FALSE(fs::exists(at(".c.bin.lvmeta")));
  // A cancelled upload leaves the table at once, so a second cancel finds nothing. The finished
  // download below is still in the table and gets an Ok, but its row does not change.
  EXPECT_EQ(s->ask_error(fm::Cancel{3, up.job}),
            (fm::ErrorReply{3, "not_found", "no such transfer"}));

  // A finished download cancelled late keeps its final status.
  auto [content, frames] = download(*s, at("small"));
  ASSERT_TRUE(s->wait_status(up.job + 1, TransferStatus::Done));
  EXPECT_EQ(s->ask(fm::Cancel{4, up.job + 1}), protocol::FileMsg(fm::Ok{4}));
  EXPECT_EQ(s->row(up.job + 1)->status, TransferStatus::Done);

  // On a slow link a running download stops; no download_end follows.
  s->channel().set_rate(8 * 1024 * 1024);
  auto running = s->ask_as<fm::DownloadReady>(fm::DownloadStart{5, at("big")});
  ASSERT_TRUE(s->wait_status(running.job, TransferStatus::Running));
  EXPECT_EQ(s->ask(fm::Cancel{6, running.job}), protocol::FileMsg(fm::Ok{6}));
  EXPECT_EQ(s->row(running.job)->status, TransferStatus::Cancelled);
  // Lifting the limit lets whatever is still queued through, so a download_end sent by mistake
  // would arrive within the half second below.
  s->channel().set_rate(0);
  EXPECT_FALSE(s->next(std::chrono::milliseconds(500)));

  // The end of the session: downloads cancelled, uploads disconnected with side files kept.
  s->channel().set_rate(8 * 1024 * 1024);
  auto d2 = s->ask_as<fm::DownloadReady>(fm::DownloadStart{7, at("big")});
  ASSERT_TRUE(s->wait_status(d2.job, TransferStatus::Running));
  auto u2 = s->ask_as<fm::UploadReady>(fm::UploadStart{8, at("k.bin"), 10, 0, std::nullopt});
  // One download and one upload are open at this point, so a single call shows how differently the
  // two kinds end.
  s->end();
  EXPECT_EQ(s->row(d2.job)->status, TransferStatus::Cancelled);
  EXPECT_EQ(s->row(u2.job)->status, TransferStatus::Disconnected);
  EXPECT_TRUE(fs::exists(at(".k.bin.lvpart")));
  EXPECT_TRUE(s->files.transfers.empty());
  // The counter goes on from the last job and is not set back when the table is emptied.
  EXPECT_EQ(s->files.next_job, u2.job + 1);
}

TEST_F(FileHandler, TransferTableIsCappedAndPruned) {
  velmora::testing::write_file(at("small"), "s");
  auto s = session();
  // Each upload waits for a byte that is never sent, so all of them stay live and fill the table
  // to its limit.
  for (std::uint32_t i = 0; i < kMaxLiveTransfers; ++i)
    s->ask_as<fm::UploadReady>(fm::UploadStart{i, at("u" + std::to_string(i)), 1, 0, std::nullopt});
  std::uint32_t next = s->files.next_job;
  // The limit is checked before the file system is touched, hence no job number and no side file
  // for the refused upload.
  EXPECT_EQ(s->ask_error(fm::UploadStart{99, at("one-more"), 1, 0, std::nullopt}),
            (fm::ErrorReply{99, "io", "too many transfers"}));
  EXPECT_EQ(s->files.next_job, next);  // no job number was taken
  EXPECT_FALSE(fs::exists(at(".one-more.lvpart")));
  s->end();
  // Finished downloads leave room.
  Session::Options third;
  third.id = "s3";
  auto s2 = session(third);
  // Ten more downloads than the table may hold, one after another; this can succeed only if
  // finished entries are cleared away.
  for (std::uint32_t i = 0; i < kMaxLiveTransfers + 10; ++i) {
    auto [content, frames] = download(*s2, at("small"));
    EXPECT_EQ(content, "s");
    // Waits for the end so that the next start finds an entry it may remove.
    ASSERT_TRUE(s2->wait_status(i + 1, TransferStatus::Done));
  }
  // The last finished download may still be in the table, because entries are cleared when a new
  // transfer needs room and not when they end.
  EXPECT_LE(s2->files.transfers.size(), 1u);
}

TEST_F(FileHandler, AFailedFinishMarksTheRowFailed) {
  velmora::testing::write_file(at("t.txt"), "old");
  auto s = session();
  auto ready = s->ask_as<fm::UploadReady>(fm::UploadStart{1, at("t.txt"), 3, 0, "overwrite"});
  s->data(ready.job, as_bytes("new"));
  fs::remove(at("t.txt"));
  // Between the start and the end of the upload a folder with content takes the target's name. The
  // rename cannot replace it, so even an upload allowed to overwrite has to fail here.
  velmora::testing::write_file(at("t.txt/inside"), "a folder took the name");
  EXPECT_EQ(s->ask_error(fm::UploadEnd{2, ready.job}).code, "io");
  EXPECT_EQ(s->row(ready.job)->status, TransferStatus::Failed);
  EXPECT_EQ(velmora::testing::read_file(at("t.txt/inside")), "a folder took the name");
}

// Whether the process holds `path` open.
bool held_open(const std::string& path) {
  // The entries of /proc/self/fd are links to the open files' paths, so comparing the link text
  // finds the file. An entry that cannot be read gives an empty path and does not match.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// Fills the channel with a download of `path` that the viewer does not read.
fm::DownloadReady stalled_download(Session& s, const std::string& path) {
  // The rate is lowered before the download starts, so the data piles up in the channel. Returning
  // only once the buffer is over its cap ensures that the download is waiting for room.
  s.channel().set_rate(1);  // the viewer stops reading
  auto ready = s.ask_as<fm::DownloadReady>(fm::DownloadStart{1, path});
  EXPECT_TRUE(velmora::testing::eventually(
      [&] { return s.link.channel->buffered_amount().value_or(0) > kChannelBufferCap; },
      std::chrono::seconds(10)));
  return ready;
}

// No reply is dropped for want of room: a viewer that stops reading for the stall limit ends the
// session with the error instead.
TEST_F(FileHandler, AViewerThatStopsReadingEndsTheSessionWithTheError) {
  velmora::testing::write_file(at("big"), pattern(32 * 1024 * 1024));
  auto s = session();
  auto ready = stalled_download(*s, at("big"));
  auto t0 = std::chrono::steady_clock::now();
  // The time is measured around send itself, so it shows how long the handler held the request: at
  // least 2 seconds in the hope that the viewer reads again, and less than 8 before it gives up.
  s->send(fm::Stat{2, root_});  // its reply waits while the viewer might read again
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::seconds(8));
  ASSERT_FALSE(s->failures().empty());
  // A search that may match only at position 0 tests for the beginning; the duration at the end of
  // the message is left open.
  EXPECT_EQ(s->failures()[0].rfind("the viewer stopped reading the file channel for ", 0), 0u)
      << s->failures()[0];
  // A closed channel ends the download as failed without waiting, and its row says so.
  s->channel().close();
  // Copied out of the table entry, so the loop below can watch the download itself and not the
  // table.
  auto control = std::get<DownloadEntry>(s->files.transfers.at(ready.job)).control;
  t0 = std::chrono::steady_clock::now();
  while (control->running() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(control->running());
  EXPECT_TRUE(s->wait_status(ready.job, TransferStatus::Failed));
  t0 = std::chrono::steady_clock::now();
  s->send(fm::Stat{3, root_});
  // On a closed channel there is nothing to wait for, so the request must return well before the
  // stall limit used above.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// A download waiting for room stops as soon as it is cancelled and closes its file; the cancel's
// reply follows once the viewer reads again.
TEST_F(FileHandler, ADownloadCancelledWhileWaitingForRoomClosesItsFile) {
  velmora::testing::write_file(at("big"), pattern(32 * 1024 * 1024));
  auto s = session();
  auto ready = stalled_download(*s, at("big"));
  // Shows that the file is open beforehand; without this, finding it closed later would prove
  // nothing.
  ASSERT_TRUE(held_open(at("big")));
  // The cancel runs on a thread of its own because its reply has to wait for room, and room comes
  // only when this thread raises the rate further down.
  auto cancel = std::async(std::launch::async, [&] { s->send(fm::Cancel{2, ready.job}); });
  // The file must close within a second while the viewer is still not reading, so the download
  // cannot be waiting for its data to drain.
  EXPECT_TRUE(
      velmora::testing::eventually([&] { return !held_open(at("big")); }, std::chrono::seconds(1)));
  s->channel().set_rate(0);
  // Waits until the cancel has been handled, so the thread is finished before this one reads the
  // replies.
  cancel.get();
  std::optional<protocol::FileMsg> reply;
  // Skips messages that were queued earlier; a timeout ends the loop too, leaving `reply` empty
  // for the comparison below to catch.
  while ((reply = s->next()) && !std::holds_alternative<fm::Ok>(reply->value)) {
  }
  EXPECT_EQ(reply, protocol::FileMsg(fm::Ok{2}));
  auto row = s->row(ready.job);
  ASSERT_TRUE(row) << s->rows().size() << " rows";
  EXPECT_EQ(row->status, TransferStatus::Cancelled);
  // The viewer read again in time, so the wait must not have ended the session with the stall
  // error.
  EXPECT_TRUE(s->failures().empty());
}

TEST(JobNumbers, WrapPastTheLargestToOne) {
  FileSession s = session_table_new(std::nullopt);
  EXPECT_EQ(allocate_job(s), 1u);
  EXPECT_EQ(allocate_job(s), 2u);
  // 4294967295 is the largest 32-bit value. It is still handed out, and the number after it is 1,
  // so 0 is skipped.
  s.next_job = 4294967295u;
  EXPECT_EQ(allocate_job(s), 4294967295u);
  EXPECT_EQ(allocate_job(s), 1u);
}

TEST(TransferRecords, SpeedAndSideMeta) {
  auto t0 = SteadyClock::now();
  // 1000 bytes in 2 seconds give 500 bytes per second; the total size of 9 plays no part in the
  // speed.
  EXPECT_EQ(transfer_info(1, TransferDirection::Upload, "a", 1000, 9, TransferStatus::Running, t0,
                          t0 + std::chrono::seconds(2))
                .speed_bps,
            500u);
  EXPECT_EQ(transfer_info(1, TransferDirection::Upload, "a", 0, 9, TransferStatus::Running, t0,
                          t0 + std::chrono::seconds(2))
                .speed_bps,
            0u);
  // With no time passed, 5 bytes give 5000, as if one millisecond had gone by, so there is no
  // division by zero.
  EXPECT_EQ(transfer_info(1, TransferDirection::Upload, "a", 5, 9, TransferStatus::Running, t0, t0)
                .speed_bps,
            5000u);
  EXPECT_EQ(write_side_meta({9, 5}), R"({"size":9,"mtime":5})");
  // The order of the fields does not matter, and a plain array is read as size first, then time.
  EXPECT_EQ(read_side_meta(R"({"mtime":5,"size":9})"), (SideMeta{9, 5}));
  EXPECT_EQ(read_side_meta("[9,5]"), (SideMeta{9, 5}));
  auto missing = read_side_meta(R"({"size":9})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find("missing field `mtime`"), std::string::npos);
  // Text after the closing brace makes the whole record invalid, so a damaged meta file leads to a
  // fresh start and not to a resumed upload.
  EXPECT_FALSE(read_side_meta(R"({"size":9,"mtime":5}x)"));
}

}  // namespace
}  // namespace velmora::files
