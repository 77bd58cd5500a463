// The session's "file" channel over the in-process fake peer: real transfers on files in a
// temporary root, a later channel taking over, the null facility, and a viewer that stops
// reading.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/files/facility.hpp"
#include "agent/session/testing/fake_viewer.hpp"
#include "agent/session/testing/file_viewer.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::session::testing {
namespace {

namespace fm = protocol::file_msg;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
  return s;
}

// The transfers of agent/files on the session's link, beneath a root.
struct RootFiles final : FileFacility {
  RootFiles(boost::asio::thread_pool& pool, std::string root, std::chrono::milliseconds stall)
      : root(std::move(root)) {
    auto s = std::make_shared<files::FileServices>();
    s->pool = &pool;
    s->stall_limit = stall;
    services = std::move(s);
  }
  std::unique_ptr<FileTransfers> open(FileLink link) override {
    link.services = services;
    return files::open_transfers(std::move(link), root);
  }
  std::shared_ptr<const files::FileServices> services;
  std::string root;
};

class FileChannel : public ::testing::Test {
 protected:
  // An admitted fake viewer of a session with file transfer beneath the root (none: the null
  // facility).
  FakeViewer admitted(const std::string& id, bool with_files = true,
                      std::chrono::milliseconds stall = std::chrono::seconds(20)) {
    std::filesystem::create_directories(root());
    AgentOptions o;
    if (with_files) o.facilities.files = std::make_shared<RootFiles>(pool_, root(), stall);
    agent_ = std::make_unique<FakeAgent>(std::move(o));
    auto v = open_fake(agent_->agent, *agent_->peers, 0, id);
    if (!v.control) return v;
    v.prove(agent_->agent.state().current_otp());
    EXPECT_TRUE(v.wait_msg("cursor_shape"));
    return v;
  }
  std::string root() const { return (dir_.path() / "root").string(); }
  std::string at(std::string_view name) const { return root() + "/" + std::string(name); }
  Agent& agent() { return agent_->agent; }

  // Uploads `content` as `name` in 60000-byte frames; the reply to its upload_end.
  std::optional<protocol::FileMsg> upload(FakeFileViewer& f, std::string_view name,
                                          std::string_view content, std::uint32_t req) {
    f.send(fm::UploadStart{req, at(name), content.size(), 1700000000, "overwrite"});
    auto ready = f.next();
    EXPECT_TRUE(ready && std::holds_alternative<fm::UploadReady>(ready->value));
    if (!ready || !std::holds_alternative<fm::UploadReady>(ready->value)) return std::nullopt;
    const auto job = std::get<fm::UploadReady>(ready->value).job;
    for (std::size_t i = 0; i < content.size(); i += 60000)
      f.data(job, as_bytes(content.substr(i, 60000)));
    f.send(fm::UploadEnd{req + 1, job});
    return f.next();
  }

  velmora::testing::TempDir dir_{"velmora-file-relay"};
  boost::asio::thread_pool pool_{2};  // outlives the agent
  std::unique_ptr<FakeAgent> agent_;
};

TEST_F(FileChannel, UploadAndDownloadOverTheFakePeer) {
  auto v = admitted("fr-updown");
  ASSERT_TRUE(v.control);
  auto f = FakeFileViewer::open(*v.peer);
  const std::string content = pattern(1'000'000);
  EXPECT_EQ(upload(f, "up.bin", content, 1), protocol::FileMsg(fm::Ok{2}));
  EXPECT_EQ(velmora::testing::read_file(at("up.bin")), content);

  f.send(fm::DownloadStart{3, at("up.bin")});
  auto ready = f.next();
  ASSERT_TRUE(ready && std::holds_alternative<fm::DownloadReady>(ready->value));
  const auto& r = std::get<fm::DownloadReady>(ready->value);
  EXPECT_EQ(r.name, "up.bin");
  EXPECT_EQ(r.size, content.size());
  Bytes got;
  auto end = f.next(&got);
  EXPECT_EQ(end, protocol::FileMsg(fm::DownloadEnd{r.job}));
  EXPECT_EQ(sha256_hex(got), sha256_hex(as_bytes(content)));
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent().wait_bye("fr-updown"));
}

// A later "file" channel takes over every reply, that of a download already running included;
// the earlier channel is no longer heard.
TEST_F(FileChannel, ALaterFileChannelTakesOverEveryReplyAndTheRunningDownload) {
  const std::string content = pattern(12 * 1024 * 1024);
  velmora::testing::write_file(at("big"), content);
  auto v = admitted("fr-relink");
  ASSERT_TRUE(v.control);
  auto first = FakeFileViewer::open(*v.peer);
  first.channel().hold_reading();
  first.send(fm::DownloadStart{1, at("big")});
  Bytes got;
  auto ready = first.next(&got);
  ASSERT_TRUE(ready && std::holds_alternative<fm::DownloadReady>(ready->value));
  const auto job = std::get<fm::DownloadReady>(ready->value).job;
  // The download waits for room on the first channel.
  ASSERT_TRUE(eventually([&] { return first.channel().buffered_amount() > kChannelBufferCap; }));
  auto second = FakeFileViewer::open(*v.peer);
  second.send(fm::Stat{3, at("big")});
  Bytes later;
  std::optional<protocol::FileMsg> stat, end;
  auto take = [&] {
    auto m = second.next(&later);
    ASSERT_TRUE(m) << "replies missing";
    (std::holds_alternative<fm::StatResult>(m->value) ? stat : end) = *m;
  };
  take();
  ASSERT_TRUE(stat);
  EXPECT_EQ(std::get<fm::StatResult>(stat->value).req, 3u);
  // The second channel is linked: nothing more goes out on the first, nothing is heard from it.
  while (auto frame = first.next_frame(std::chrono::milliseconds(0)))
    got.insert(got.end(), frame->data.begin(), frame->data.end());
  first.send(fm::Stat{2, at("big")});
  while (!end)
    take();
  EXPECT_EQ(end, protocol::FileMsg(fm::DownloadEnd{job}));
  got.insert(got.end(), later.begin(), later.end());
  EXPECT_EQ(sha256_hex(got), sha256_hex(as_bytes(content)));
  EXPECT_FALSE(second.next(nullptr, std::chrono::milliseconds(200)));
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent().wait_bye("fr-relink"));
}

TEST_F(FileChannel, WithoutFileTransferRequestsPassingTheGatesAreAnsweredIo) {
  auto v = admitted("fr-null", /*with_files=*/false);
  ASSERT_TRUE(v.control);
  auto f = FakeFileViewer::open(*v.peer);
  const std::string data(5, 'd');
  f.data(7, as_bytes(data));  // no upload takes it: no reply
  f.send(fm::List{3, "/", false});
  f.send(fm::Screenshot{4});
  auto io = [](std::uint32_t req) {
    return protocol::FileMsg(fm::ErrorReply{req, "io", "file transfer is not available"});
  };
  EXPECT_EQ(f.next(), io(3));
  EXPECT_EQ(f.next(), io(4));
  protocol::Permissions p = state::Settings{}.default_permissions;
  p.file = false;
  ASSERT_TRUE(agent().state().signal_session("fr-null", state::host_command::SetPermissions{p}));
  ASSERT_TRUE(v.wait_msg("permissions", 6));
  f.send(fm::Stat{5, "/"});
  f.send(fm::Screenshot{6});
  EXPECT_EQ(f.next(),
            protocol::FileMsg(fm::ErrorReply{5, "permission_denied", "file permission is off"}));
  EXPECT_EQ(f.next(), io(6));
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent().wait_bye("fr-null"));
}

// Nothing is dropped for want of room: a viewer that stops reading the file channel for the
// stall limit ends the session with the error.
TEST_F(FileChannel, AViewerThatStopsReadingTheFileChannelEndsTheSession) {
  auto& log = velmora::testing::LogRecorder::get();
  log.take();
  velmora::testing::write_file(at("big"), pattern(8 * 1024 * 1024));
  auto v = admitted("fr-stall", true, std::chrono::milliseconds(500));
  ASSERT_TRUE(v.control);
  auto f = FakeFileViewer::open(*v.peer);
  f.channel().hold_reading();
  f.send(fm::DownloadStart{1, at("big")});
  ASSERT_TRUE(agent().wait_bye("fr-stall"));
  EXPECT_TRUE(log.wait_for("the viewer stopped reading the file channel for", 5s));
  EXPECT_TRUE(eventually([&] { return v.peer->closed(); }));
}

// A file channel whose window opens a byte at a time: its replies wait, the host's Disconnect does
// not.
TEST_F(FileChannel, ADrippingFileViewerDoesNotDelayTheHostsDisconnect) {
  auto v = admitted("fr-drip", /*with_files=*/false);
  ASSERT_TRUE(v.control);
  auto f = FakeFileViewer::open(*v.peer);
  f.send(fm::Stat{1, "/"});
  ASSERT_TRUE(f.next());  // the channel is linked
  f.channel().hold_reading();
  std::size_t buffered = kChannelBufferCap + files::kUsefulRead;
  f.channel().set_buffered(buffered);
  for (std::uint32_t req = 2; req <= 101; ++req)
    f.send(fm::Stat{req, "/"});
  for (int i = 0; i < 3; ++i)
    f.channel().set_buffered(--buffered);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent().state().signal_session("fr-drip", state::host_command::Disconnect{}));
  auto close = v.wait_msg("close");
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["reason"], "closed_by_host");
  EXPECT_LT(took, 100ms);
  ASSERT_TRUE(agent().wait_bye("fr-drip"));
  EXPECT_EQ(f.channel().sent_binary().size(), 1u);
}

// Before admission every file request is answered "not_admitted"; a hundred of them waiting for
// room on a closed window leave the admission deadline on time.
TEST_F(FileChannel, StatFramesUnderAClosedWindowDoNotDelayTheAdmissionDeadline) {
  agent_ = std::make_unique<FakeAgent>();
  auto v = agent_->open("fr-deadline");
  ASSERT_TRUE(v.control);
  ASSERT_TRUE(v.wait_msg("auth_challenge"));
  auto f = FakeFileViewer::open(*v.peer);
  f.send(fm::Stat{1, "/"});
  ASSERT_TRUE(f.next());  // "not_admitted": the channel is linked
  f.channel().hold_reading();
  f.channel().set_buffered(kChannelBufferCap + 1);
  for (std::uint32_t req = 2; req <= 101; ++req)
    f.send(fm::Stat{req, "/"});
  const auto asked = std::chrono::steady_clock::now();
  agent().clock().advance(181s);
  auto refused = v.wait_msg("auth_result");
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["reason"], "timeout");
  EXPECT_LT(took, 1s);
  ASSERT_TRUE(agent().wait_bye("fr-deadline"));
}

}  // namespace
}  // namespace velmora::session::testing
