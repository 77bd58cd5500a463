// Fetches from a real HTTPS storage server (Python, with a test CA made by the server).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "agent/files/tests/harness.hpp"
#include "platform/testing/script_server.hpp"

namespace velmora::files {
namespace {

namespace fs = std::filesystem;
using testing::Session;
namespace fm = protocol::file_msg;

// The storage server script: writes its CA into `dir` and serves HTTPS on the port it prints;
// ended with the test.
class StorageServer {
 public:
  explicit StorageServer(const fs::path& dir)
      : server_("agent/files/tests/storage_server.py", {dir.string()}), ca_(dir / "ca.pem") {}
  int port() const { return server_.port(); }
  const fs::path& ca() const { return ca_; }

 private:
  velmora::testing::ScriptServer server_;
  fs::path ca_;
};

// The file id is one character repeated 64 times, so a test picks the server's behaviour with
// `kind`: 'a' serves the 11 bytes "hello world", 'd' answers 404.
std::string storage_url(int port, char kind) {
  return "https://127.0.0.1:" + std::to_string(port) + "/api/storage/file/" + std::string(64, kind);
}

class Fetch : public ::testing::Test {
 protected:
  // The server's key folder lies beside the root, not in it, so the root holds just what the tests
  // and fetches put there. A port of 0 stops the test before anything tries to connect.
  void SetUp() override {
    root_ = (dir_.path() / "root").string();
    fs::create_directories(root_);
    fs::create_directories(dir_.path() / "pki");
    server_ = std::make_unique<StorageServer>(dir_.path() / "pki");
    ASSERT_GT(server_->port(), 0);
  }
  // The session's server address uses the same port as storage_url, because a fetch is accepted
  // only from the company server's own origin. Without `with_ca` the client does not know the test
  // CA; without `with_client` the session has no HTTP client at all.
  std::unique_ptr<Session> session(bool with_ca = true, bool with_client = true) {
    Session::Options o;
    o.root = root_;
    o.server_url = "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws/agent";
    if (with_client) {
      http::ClientOptions co;
      if (with_ca) co.ca_file = server_->ca();
      auto client = http::Client::create(co);
      EXPECT_TRUE(client);
      o.http = *client;
    }
    return std::make_unique<Session>(rt_, dir_.path(), std::move(o));
  }
  std::string at(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  // Looks at the root's direct entries only, which is enough because the fetches here write their
  // targets directly into the root.
  bool no_temp_files() const {
    for (auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().starts_with(".lvfetch-")) return false;
    return true;
  }
  // Runs one fetch to its end; returns the final event.
  protocol::FileMsg fetch(Session& s, char kind, std::uint64_t size, const std::string& name,
                          std::vector<std::uint64_t>* progress = nullptr) {
    // No conflict answer is given, so `name` must not exist yet; otherwise a Conflict would come
    // back in place of FetchReady.
    auto ready = s.ask_as<fm::FetchReady>(
        fm::FetchStart{1, storage_url(server_->port(), kind), at(name), size, std::nullopt});
    // On a timeout the caller gets a default message, which fails its comparison instead of
    // crashing the test.
    return end_of(s, ready.job, progress).value_or(protocol::FileMsg{});
  }
  // The event that ends fetch `job`, after its progress events (a slow machine sees some even
  // for a short file).
  std::optional<protocol::FileMsg> end_of(Session& s, std::uint32_t job,
                                          std::vector<std::uint64_t>* progress = nullptr) {
    // The 20 seconds apply to each message, so a slow fetch that keeps reporting progress does not
    // time out.
    for (;;) {
      auto m = s.next(std::chrono::seconds(20));
      if (!m) return std::nullopt;
      if (auto* p = std::get_if<fm::FetchProgress>(&m->value)) {
        EXPECT_EQ(p->job, job);
        if (progress) progress->push_back(p->done);
        continue;
      }
      return m;
    }
  }

  // Members are destroyed in reverse order, so the server and the runtime end before the temporary
  // folder they use is removed.
  velmora::testing::TempDir dir_;
  runtime::Runtime rt_{2, 4};
  std::string root_;
  std::unique_ptr<StorageServer> server_;
};

TEST_F(Fetch, OnlyStorageAddressesOfTheCompanyServer) {
  // This session gets no HTTP client, so the addresses below are judged by their text and nothing
  // is contacted.
  Session::Options o;
  o.root = root_;
  o.server_url = "wss://files.example/ws/agent";
  auto s = std::make_unique<Session>(rt_, dir_.path(), o);
  const std::string hex(64, 'a');
  // A bare "?" or "#" counts as an extra part even with nothing after it. The id must be exactly
  // 64 lowercase hexadecimal digits, so capitals, 63 digits or a trailing slash fail. A different
  // scheme already makes it another origin.
  const std::pair<std::string, std::string> cases[] = {
      {"https://files.example/api/storage/file/" + hex + "?", "unexpected address parts"},
      {"https://files.example/api/storage/file/" + hex + "?a=1", "unexpected address parts"},
      {"https://files.example/api/storage/file/" + hex + "#", "unexpected address parts"},
      {"https://u@files.example/api/storage/file/" + hex, "unexpected address parts"},
      {"https://files.example/api/storage/file/" + std::string(64, 'A'), "not a storage address"},
      {"https://files.example/api/storage/file/" + std::string(63, 'a'), "not a storage address"},
      {"https://files.example/api/storage/file/" + hex + "/", "not a storage address"},
      {"http://files.example/api/storage/file/" + hex, "not the company server"},
      {"https://other.example/api/storage/file/" + hex, "not the company server"},
      {"ftp://files.example/api/storage/file/" + hex, "not the company server"},
      {"not an address", "not an address"},
  };
  for (const auto& [url, message] : cases) {
    EXPECT_EQ(s->ask_error(fm::FetchStart{2, url, at("x"), 1, std::nullopt}),
              (fm::ErrorReply{2, "url_rejected", message}))
        << url;
  }
  // An explicit default port is the same origin; the path is checked next.
  EXPECT_EQ(s->ask_error(fm::FetchStart{3, "https://files.example:443/api/storage/file/" + hex,
                                        at("x"), 1, std::nullopt}),
            (fm::ErrorReply{3, "io", "no HTTP client"}));
  auto audits = s->audits->snapshot();
  ASSERT_FALSE(audits.empty());
  // Rejections are audited in the order they happen, so the first entry carries the reason of the
  // first case.
  EXPECT_EQ(audits[0].first, "file_fetch_rejected");
  EXPECT_EQ(audits[0].second["reason"], "unexpected address parts");

  // No company server; a plain one on another computer, where the storage address would go out
  // in the clear.
  struct Server {
    std::string id;
    std::string server_url;
    std::uint32_t request;
    std::string url;
    std::string message;
  };
  // In the second entry, ws and http on the same host and port match as an origin, so what refuses
  // it is the demand for https and not the origin check.
  const Server servers[] = {
      {"s2", "", 4, "https://files.example/api/storage/file/" + hex, "no company server"},
      {"s3", "ws://198.51.100.7:9/ws/agent", 5, "http://198.51.100.7:9/api/storage/file/" + hex,
       "the company server is not on https"},
  };
  for (const auto& c : servers) {
    Session::Options other;
    other.root = root_;
    other.server_url = c.server_url;
    other.id = c.id;
    auto rejecting = std::make_unique<Session>(rt_, dir_.path(), other);
    EXPECT_EQ(rejecting->ask_error(fm::FetchStart{c.request, c.url, at("x"), 1, std::nullopt}),
              (fm::ErrorReply{c.request, "url_rejected", c.message}))
        << c.server_url;
  }
}

TEST_F(Fetch, DeliversExactlyTheListedBytes) {
  auto s = session();
  // The expected job numbers 1, 2 and 3 in this test come from its three fetches sharing one
  // session.
  EXPECT_EQ(fetch(*s, 'a', 11, "a.txt"), protocol::FileMsg(fm::FetchEnd{1}));
  EXPECT_EQ(velmora::testing::read_file(at("a.txt")), "hello world");
  ASSERT_TRUE(s->wait_status(1, TransferStatus::Done));
  // A fetch brings a file onto this computer, so its row has the same direction as an upload from
  // the viewer.
  EXPECT_EQ(s->row(1)->direction, TransferDirection::Upload);
  EXPECT_EQ(s->row(1)->bytes, 11u);
  bool audited = false;
  for (auto& [kind, detail] : s->audits->snapshot())
    if (kind == "file_fetch") {
      audited = true;
      EXPECT_EQ(detail["path"], at("a.txt"));
      EXPECT_EQ(detail["size"], 11);
    }
  EXPECT_TRUE(audited);
  EXPECT_EQ(fetch(*s, '1', 11, "chunked.txt"), protocol::FileMsg(fm::FetchEnd{2}));
  std::vector<std::uint64_t> progress;
  // A file listed with 0 bytes still has to be created, but there is no progress to report.
  EXPECT_EQ(fetch(*s, '2', 0, "empty.txt", &progress), protocol::FileMsg(fm::FetchEnd{3}));
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(fs::file_size(at("empty.txt")), 0u);

  struct Case {
    char kind;
    std::uint64_t size;
    fm::FetchFailed failed;
  };
  // The job number 0 in these entries is a filler and is not compared. Asking for 12 bytes gives
  // two different errors: the plain response of 'a' is refused for its size, while the chunked '1'
  // announces no length and is found short only at its end, after 11 bytes.
  const Case cases[] = {
      {'b', 11, {0, "io", "the file has another size than listed"}},
      {'c', 11, {0, "io", "the file is longer than listed"}},
      {'d', 11, {0, "not_found", "server answered 404 Not Found"}},
      {'e', 11, {0, "io", "server answered 503 Service Unavailable"}},
      {'f', 11, {0, "io", "server answered 302 Found"}},  // redirects are not followed
      {'a', 12, {0, "io", "the file has another size than listed"}},
      {'1', 12, {0, "io", "download incomplete: 11 of 12 bytes"}},
  };
  for (const auto& c : cases) {
    // The kinds in the table are all different, so each case gets a target name of its own and
    // none runs into a conflict.
    auto end = fetch(*s, c.kind, c.size, std::string("f-") + c.kind);
    auto* failed = std::get_if<fm::FetchFailed>(&end.value);
    ASSERT_TRUE(failed) << protocol::json::to_string(end);
    EXPECT_EQ(failed->code, c.failed.code) << c.kind;
    EXPECT_EQ(failed->message, c.failed.message) << c.kind;
    // The row is looked up by the job number in the failure event, which ties the event to its
    // row.
    EXPECT_TRUE(s->wait_status(failed->job, TransferStatus::Failed));
    EXPECT_FALSE(fs::exists(at(std::string("f-") + c.kind)));
    EXPECT_TRUE(no_temp_files()) << c.kind;
  }
}

TEST_F(Fetch, ConflictsAndTemporaryFilesOfOthers) {
  velmora::testing::write_file(at("a.txt"), "old");
  fs::create_directories(at("folder"));
  auto s = session();
  std::string url = storage_url(server_->port(), 'a');
  // The size in the conflict is that of the file already there, the 3 bytes of "old", not the 11
  // bytes offered.
  EXPECT_EQ(s->ask_as<fm::Conflict>(fm::FetchStart{1, url, at("a.txt"), 11, std::nullopt}).size,
            3u);
  EXPECT_EQ(s->ask(fm::FetchStart{2, url, at("a.txt"), 11, "skip"}),
            protocol::FileMsg(fm::Skipped{2}));
  EXPECT_EQ(s->ask_error(fm::FetchStart{3, url, at("folder"), 11, "overwrite"}),
            (fm::ErrorReply{3, "exists", "a folder has this name"}));
  EXPECT_EQ(s->ask_error(fm::FetchStart{4, url, at("a.txt"), 11, "merge"}).message,
            "on_conflict must be overwrite, skip or rename");
  // The counter goes before the extension. The job is number 1 because the four requests before it
  // were answered without starting a transfer.
  auto renamed = s->ask_as<fm::FetchReady>(fm::FetchStart{5, url, at("a.txt"), 11, "rename"});
  EXPECT_EQ(renamed.name, "a (1).txt");
  EXPECT_EQ(renamed.job, 1u);
  EXPECT_EQ(end_of(*s, renamed.job), protocol::FileMsg(fm::FetchEnd{1}));
  EXPECT_EQ(velmora::testing::read_file(at("a (1).txt")), "hello world");
  EXPECT_EQ(velmora::testing::read_file(at("a.txt")), "old");

  // Another session's running fetch owns ".lvfetch-2" here (it holds it locked): it is neither
  // truncated nor removed, and this fetch takes a name of its own.
  velmora::testing::write_file(at(".lvfetch-2"), "theirs");
  // Locks taken with flock belong to the open descriptor, so this one blocks the handler although
  // both run in one process. It must stay open until the checks below are done.
  Fd running(::open(at(".lvfetch-2").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(running.get(), LOCK_EX | LOCK_NB), 0);
  auto other = s->ask_as<fm::FetchReady>(fm::FetchStart{6, url, at("b.txt"), 11, std::nullopt});
  // The job number is still 2, so the number and the temporary name part ways when the name is
  // taken.
  EXPECT_EQ(other.job, 2u);
  EXPECT_EQ(end_of(*s, other.job), protocol::FileMsg(fm::FetchEnd{2}));
  EXPECT_EQ(velmora::testing::read_file(at(".lvfetch-2")), "theirs");
  EXPECT_EQ(velmora::testing::read_file(at("b.txt")), "hello world");
}

// The SHA-256 of a file's bytes, in hexadecimal.
std::string sha256_of(std::string_view bytes) {
  // The buffer fits the largest digest; EVP_Digest sets n to 32 for SHA-256, which gives 64
  // hexadecimal digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i)
    hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Two sessions, whose job numbers both begin at 1, fetch into one folder at once.
TEST_F(Fetch, TwoSessionsFetchIntoOneFolderAtOnce) {
  std::string expected(4 << 20, '\0');
  // Must produce the same bytes as the server sends for kind '3'. The operators apply from left to
  // right, so i = 36 gives 36 * 7 = 252 and then 1. The pattern repeats every 251 bytes, which
  // does not divide a power of two, so a misplaced block shows up.
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<char>(i % 251 * 7 % 251);
  auto first = session();
  auto second = session();
  const std::string url = storage_url(server_->port(), '3');
  // Both fetches are started before either end is awaited, so that they overlap.
  auto a = first->ask_as<fm::FetchReady>(
      fm::FetchStart{1, url, at("first.bin"), expected.size(), std::nullopt});
  auto b = second->ask_as<fm::FetchReady>(
      fm::FetchStart{1, url, at("second.bin"), expected.size(), std::nullopt});
  // Equal job numbers are the point of the test: both sessions would pick the same temporary name
  // if the number alone decided it.
  EXPECT_EQ(a.job, b.job);
  auto end_a = end_of(*first, a.job);
  auto end_b = end_of(*second, b.job);
  EXPECT_EQ(end_a, protocol::FileMsg(fm::FetchEnd{a.job}))
      << (end_a ? protocol::json::to_string(*end_a) : "no end");
  EXPECT_EQ(end_b, protocol::FileMsg(fm::FetchEnd{b.job}))
      << (end_b ? protocol::json::to_string(*end_b) : "no end");
  // Comparing digests keeps a failure message to two short strings instead of 4 MiB of binary
  // data.
  EXPECT_EQ(sha256_of(velmora::testing::read_file(at("first.bin"))), sha256_of(expected));
  EXPECT_EQ(sha256_of(velmora::testing::read_file(at("second.bin"))), sha256_of(expected));
  EXPECT_TRUE(no_temp_files());
}

TEST_F(Fetch, StaleTemporariesOfOursGiveWay) {
  // A crash left ".lvfetch-1" behind: a regular file of ours that nobody holds.
  velmora::testing::write_file(at(".lvfetch-1"), "left over");
  auto s = session();
  // As the session's first job this fetch wants the very name that was left over. The check for
  // temporary files below shows that the old one was cleared too.
  auto end = fetch(*s, 'a', 11, "a.txt");
  EXPECT_EQ(end, protocol::FileMsg(fm::FetchEnd{1})) << protocol::json::to_string(end);
  EXPECT_EQ(velmora::testing::read_file(at("a.txt")), "hello world");
  EXPECT_TRUE(no_temp_files());

  // A link, a folder or another user's file under such a name is left alone; the fetches take
  // names of their own.
  velmora::testing::write_file(dir_.path() / "outside", "kept");
  fs::create_symlink(dir_.path() / "outside", at(".lvfetch-2"));
  fs::create_directories(at(".lvfetch-3"));
  velmora::testing::write_file(at(".lvfetch-4"), "someone else's");
  // Giving a file to another user needs root rights, so without them the test stops here.
  ASSERT_EQ(::chown(at(".lvfetch-4").c_str(), 65534, 65534), 0);
  std::uint32_t job = 2;
  // The three fetches run as jobs 2, 3 and 4 and so meet the link, the folder and the foreign file
  // in that order.
  for (const char* name : {"b.txt", "c.txt", "d.txt"}) {
    auto end = fetch(*s, 'a', 11, name);
    EXPECT_EQ(end, protocol::FileMsg(fm::FetchEnd{job++})) << protocol::json::to_string(end);
    EXPECT_EQ(velmora::testing::read_file(at(name)), "hello world");
  }
  EXPECT_TRUE(fs::is_symlink(at(".lvfetch-2")));
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "outside"), "kept");
  EXPECT_TRUE(fs::is_directory(at(".lvfetch-3")));
  EXPECT_EQ(velmora::testing::read_file(at(".lvfetch-4")), "someone else's");
}

TEST_F(Fetch, CancelMidwayLeavesNoTemporaryFile) {
  auto s = session();
  auto ready = s->ask_as<fm::FetchReady>(
      fm::FetchStart{1, storage_url(server_->port(), '0'), at("slow.bin"), 1 << 20, std::nullopt});
  // Progress arrives while the body trickles in.
  auto first = s->next(std::chrono::seconds(20));
  ASSERT_TRUE(first && std::holds_alternative<fm::FetchProgress>(first->value));
  // Proves that a temporary file exists while the fetch runs; without this the check after the
  // cancel would show nothing.
  EXPECT_FALSE(no_temp_files());
  s->send(fm::Cancel{2, ready.job});
  bool ok = false, failed = false;
  // The loop ends at the failure event, so the Ok for the cancel request has to arrive before it.
  // Progress events in between are skipped.
  while (auto m = s->next(std::chrono::seconds(10))) {
    if (*m == protocol::FileMsg(fm::Ok{2})) ok = true;
    if (*m == protocol::FileMsg(fm::FetchFailed{ready.job, "cancelled", "cancelled"})) {
      failed = true;
      break;
    }
  }
  EXPECT_TRUE(ok);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(s->wait_status(ready.job, TransferStatus::Cancelled));
  EXPECT_TRUE(no_temp_files());
  EXPECT_FALSE(fs::exists(at("slow.bin")));

  // The end of the session cancels a running fetch the same way.
  auto again = s->ask_as<fm::FetchReady>(
      fm::FetchStart{3, storage_url(server_->port(), '0'), at("slow2.bin"), 1 << 20, std::nullopt});
  s->end();
  EXPECT_TRUE(s->wait_status(again.job, TransferStatus::Cancelled));
  EXPECT_TRUE(no_temp_files());
}

TEST_F(Fetch, TlsIsVerifiedAndAClientIsNeeded) {
  // This session has a client that does not trust the test CA. The fetch is therefore accepted and
  // fails later with an event, while a session without a client is refused right at the start.
  auto untrusting = session(false);
  auto end = fetch(*untrusting, 'a', 11, "u.txt");
  auto* failed = std::get_if<fm::FetchFailed>(&end.value);
  ASSERT_TRUE(failed) << protocol::json::to_string(end);
  EXPECT_EQ(failed->code, "io");
  // Just the prefix is compared, because the rest of the message depends on the underlying error.
  EXPECT_TRUE(failed->message.starts_with("request failed: ")) << failed->message;
  EXPECT_FALSE(fs::exists(at("u.txt")));

  auto without = session(true, false);
  EXPECT_EQ(without->ask_error(fm::FetchStart{1, storage_url(server_->port(), 'a'), at("n.txt"), 11,
                                              std::nullopt}),
            (fm::ErrorReply{1, "io", "no HTTP client"}));
  EXPECT_EQ(http::status_line(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace velmora::files
