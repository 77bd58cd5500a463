// The session's file, Ctrl+Alt+Del and guard facilities end to end: a real session over the test
// server, an aiortc viewer, files in a temporary root, the service's socket server on a socket in
// a temporary folder, and windows on an Xvfb display of the test's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/desktop/tests/x_fixture.hpp"
#include "agent/facilities/facilities.hpp"
#include "agent/files/link.hpp"
#include "agent/http/client.hpp"
#include "agent/session/testing/harness.hpp"
#include "platform/os.hpp"
#include "platform/testing/log_recorder.hpp"
#include "sas/server.hpp"

namespace velmora::facilities::testing {
namespace {

using namespace std::chrono_literals;
using session::testing::Agent;
using session::testing::AgentOptions;
using session::testing::json;
using session::testing::Peer;
using session::testing::ServerAgent;
namespace fs = std::filesystem;

// Byte i is (i * 131 + i / 251) mod 256. The second term moves the sequence on by one every 251
// bytes, so it does not simply repeat every 256: byte 0 is 0 but byte 256 is 1. A 50000-byte chunk
// that is lost or written in the wrong place therefore shows up when contents are compared.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// The viewer's side of the "file" channel.
class FileViewer {
 public:
  explicit FileViewer(Peer& v) : v_(v) {}
  // Only frames of the viewer's `n`th "file" channel count from now on.
  void only_channel(int n) { chan_ = n; }

  // The viewer process is driven by JSON commands, which cannot carry raw bytes, so each frame
  // crosses as hex and is turned back into bytes by unhex on the way in.
  void frame(std::string_view bytes) {
    v_.send({{"cmd", "file"}, {"hex", session::testing::hex(bytes)}});
  }
  // The reply to request `req`.
  json ask(const json& request) {
    // The first byte of a frame tells its kind: 1 is a JSON message, 2 is file data.
    frame("\x01" + request.dump());
    // Matching goes by the number alone, so the tests give each request of one viewer a number of
    // its own; a reused number could be answered by the earlier reply.
    return reply([&](const json& j) { return j.value("req", -1) == request["req"]; });
  }
  // A data frame is the byte 2, the job number as four big-endian bytes, then the content. Job 258
  // gives 02 00 00 01 02 before the first content byte. No reply is awaited; a test that needs to
  // know the data was handled sends a request after it.
  void data(std::uint32_t job, std::string_view bytes) {
    std::string f{'\x02', static_cast<char>(job >> 24), static_cast<char>(job >> 16),
                  static_cast<char>(job >> 8), static_cast<char>(job)};
    f += bytes;
    frame(f);
  }
  // The event `op` of transfer `job`.
  json event(std::string_view op, std::uint32_t job) {
    // Events are found by op and job, as they answer no request number. The op is compared first
    // because the lookup of "job" on a const object needs the key to be there.
    return reply([&](const json& j) { return j.value("op", "") == op && j["job"] == job; });
  }
  // A download's bytes, once its end arrived; `largest` is its largest frame.
  std::string download(std::uint32_t job, std::size_t* largest = nullptr) {
    // The end has to be awaited before the frames are gathered, because frames() takes just what
    // has arrived by the time it is called.
    reply([&](const json& j) { return j.value("op", "") == "download_end" && j["job"] == job; });
    std::string out;
    for (const auto& f : frames())
      if (f.size() >= 5 && f[0] == 2 &&
          ((std::uint32_t(std::uint8_t(f[1])) << 24) | (std::uint32_t(std::uint8_t(f[2])) << 16) |
           (std::uint32_t(std::uint8_t(f[3])) << 8) | std::uint8_t(f[4])) == job) {
        // The header bytes were widened through uint8_t for the comparison above: a plain char of
        // 0xC8 may be negative, and its sign bits would spoil the job number.
        out += f.substr(5);
        // The whole frame is measured, its 5-byte header included, since the peer's limit applies
        // to the message and not to the content. The value is never reset here, so one variable
        // can gather the maximum over several downloads.
        if (largest) *largest = std::max(*largest, f.size());
      }
    return out;
  }

 private:
  // Takes a snapshot of the events so far: the count is read once, then each index is fetched with
  // a predicate that accepts anything. Events arriving during the loop are left out.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    const auto n = v_.count();
    for (std::size_t i = 0; i < n; ++i) {
      auto e = v_.wait([](const json&) { return true; }, i, 1s);
      if (e && ours(*e)) out.push_back(session::testing::unhex((*e)["hex"]));
    }
    return out;
  }
  // Waits for the first JSON message that satisfies the predicate and returns it decoded. Data
  // frames are passed over by their hex prefix, without decoding their content.
  json reply(const std::function<bool(const json&)>& match) {
    auto e = v_.wait([&](const json& e) {
      if (!ours(e)) return false;
      const std::string h = e["hex"];
      if (h.size() < 2 || h.substr(0, 2) != "01") return false;
      // With exceptions turned off, malformed JSON yields a discarded value, which is_object()
      // rejects, so a bad frame is skipped instead of throwing out of the wait.
      auto j = json::parse(session::testing::unhex(h).substr(1), nullptr, false);
      return j.is_object() && match(j);
    });
    // A time-out marks the test failed and returns null. The callers' ASSERT_EQ on "op" then stops
    // the test, as null equals no op name.
    EXPECT_TRUE(e);
    if (!e) return json();
    return json::parse(session::testing::unhex((*e)["hex"]).substr(1));
  }
  // Channel 0 means no filter, so tests with a single channel need not call only_channel().
  bool ours(const json& e) const {
    return e.value("ev", "") == "file" && (chan_ == 0 || e.value("chan", 0) == chan_);
  }
  Peer& v_;
  int chan_ = 0;
};

struct FileFixture : ::testing::Test {
  FileFixture() { fs::create_directories(root()); }
  // The root is a folder inside the temporary one, which leaves room beside it for files that must
  // stay out of reach.
  fs::path root() const { return dir_.path() / "root"; }
  std::string at(const std::string& name) const { return (root() / name).string(); }
  AgentOptions options() {
    AgentOptions o;
    o.facilities.files = file_facility(file_services(pool_));
    o.file_root = root();
    return o;
  }
  // Declared before the pool, so it is destroyed after it: the pool's threads have been joined by
  // the time the folder is removed.
  velmora::testing::TempDir dir_{"velmora-plugs"};
  boost::asio::thread_pool pool_{2};
};

TEST_F(FileFixture, ListUploadResumeDownloadDeleteBeneathTheRoot) {
  // The first viewer sends 200000 of 300000 bytes and leaves; the second asks for the same upload
  // and continues at offset 200000. The lambda below keeps path, size and mtime equal in both
  // requests.
  Agent agent(options());
  const std::string content = pattern(300000);
  const std::string target = at("big.bin");
  velmora::testing::write_file(at("kept.txt"), "kept");
  velmora::testing::write_file(dir_.path() / "outside.txt", "secret");
  auto upload_start = [&](FileViewer& f, int req) {
    return f.ask({{"op", "upload_start"},
                  {"req", req},
                  {"path", target},
                  {"size", content.size()},
                  {"mtime", 1600000000}});
  };
  {
    auto v = session::testing::admit(agent, "up-1");
    FileViewer f(*v);
    auto listed =
        f.ask({{"op", "list"}, {"req", 1}, {"path", root().string()}, {"show_hidden", false}});
    ASSERT_EQ(listed["op"], "list_result") << listed;
    // One entry proves that the listing holds neither the file beside the root nor anything else.
    ASSERT_EQ(listed["entries"].size(), 1u);
    EXPECT_EQ(listed["entries"][0]["name"], "kept.txt");
    auto ready = upload_start(f, 2);
    ASSERT_EQ(ready["op"], "upload_ready") << ready;
    EXPECT_EQ(ready["offset"], 0);
    // Four frames, at offsets 0, 50000, 100000 and 150000, which leave the last 100000 bytes
    // unsent.
    for (std::size_t i = 0; i < 200000; i += 50000)
      f.data(ready["job"], std::string_view(content).substr(i, 50000));
    // A request after the data: the frames before it were written.
    EXPECT_EQ(f.ask({{"op", "stat"}, {"req", 3}, {"path", at(".big.bin.lvpart")}})["size"], 200000);
    v->send({{"cmd", "quit"}});  // the viewer's connection goes away mid-upload
    ASSERT_TRUE(agent.wait_bye("up-1"));
  }
  // The partial file has to outlive the session that wrote it, since its size is where the next
  // upload resumes.
  EXPECT_EQ(fs::file_size(at(".big.bin.lvpart")), 200000u);
  auto v = session::testing::admit(agent, "up-2");
  FileViewer f(*v);
  auto ready = upload_start(f, 1);
  ASSERT_EQ(ready["op"], "upload_ready") << ready;
  EXPECT_EQ(ready["offset"], 200000);
  EXPECT_EQ(ready["resumed"], true);
  // Just the two missing frames are sent, at 200000 and 250000. The comparison with the full
  // content below would fail if the resumed part were written at any other offset.
  for (std::size_t i = 200000; i < content.size(); i += 50000)
    f.data(ready["job"], std::string_view(content).substr(i, 50000));
  EXPECT_EQ(f.ask({{"op", "upload_end"}, {"req", 2}, {"job", ready["job"]}}),
            (json{{"op", "ok"}, {"req", 2}}));
  EXPECT_EQ(velmora::testing::read_file(target), content);
  // A finished upload leaves the target alone; a partial file still lying there could be taken for
  // an upload to resume.
  EXPECT_FALSE(fs::exists(at(".big.bin.lvpart")));

  EXPECT_EQ(f.ask({{"op", "delete"}, {"req", 4}, {"path", target}}),
            (json{{"op", "ok"}, {"req", 4}}));
  EXPECT_FALSE(fs::exists(target));

  // Nothing outside the root is reached, whatever the separator, nor through a planted link;
  // only regular files are downloaded.
  fs::create_symlink(dir_.path() / "outside.txt", at("link"));
  // A named pipe lies properly beneath the root, so it is refused for its kind, with bad_request,
  // and not for its path.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  struct Refusal {
    std::string path, code;
  };
  std::uint32_t req = 10;
  for (const auto& [path, code] :
       {Refusal{root().string() + "/../outside.txt", "path_rejected"},
        Refusal{root().string() + "\\..\\outside.txt", "path_rejected"},
        Refusal{(dir_.path() / "outside.txt").string(), "path_rejected"},
        Refusal{"C:\\x", "path_rejected"}, Refusal{at("link"), "path_rejected"},
        Refusal{at("fifo"), "bad_request"}}) {
    auto r = f.ask({{"op", "download_start"}, {"req", ++req}, {"path", path}});
    EXPECT_EQ(r["op"], "error") << path;
    EXPECT_EQ(r["code"], code) << path << " " << r;
  }
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "outside.txt"), "secret");
}

TEST_F(FileFixture, DownloadsComeInFramesThePeerTakes) {
  // The empty file must still bring a download_end with no data; 131072 is exactly twice 65536 and
  // 131073 is one byte past it, the places where splitting into frames goes wrong by one.
  const std::vector<std::size_t> sizes{0, 131072, 131073};
  for (auto n : sizes)
    velmora::testing::write_file(at(std::to_string(n)), pattern(n));
  Agent agent(options());
  struct Case {
    std::vector<std::string> viewer_args;
    std::size_t peer_takes;
  };
  // aiortc announces 65536 bytes; a raised limit gives larger frames.
  for (const auto& c : {Case{{}, 65536}, Case{{"--max-message-size", "262144"}, 262144}}) {
    const std::string id = "dl-" + std::to_string(c.peer_takes);
    auto v = session::testing::admit(agent, id, session::testing::viewer_with(c.viewer_args));
    FileViewer f(*v);
    std::uint32_t req = 0;
    std::size_t largest = 0;
    for (auto n : sizes) {
      auto ready =
          f.ask({{"op", "download_start"}, {"req", ++req}, {"path", at(std::to_string(n))}});
      ASSERT_EQ(ready["op"], "download_ready") << ready;
      EXPECT_EQ(ready["size"], n);
      EXPECT_EQ(f.download(ready["job"], &largest), pattern(n)) << n << " bytes, " << id;
    }
    // Covers all three downloads of this viewer, as the same variable went through each of them.
    EXPECT_LE(largest, c.peer_takes);
    // Without this lower bound, a sender that ignored the raised limit and kept to small frames
    // would pass too.
    if (c.peer_takes > 65536) {
      EXPECT_GT(largest, 65536u);
    }
    v->send({{"cmd", "quit"}});
    ASSERT_TRUE(agent.wait_bye(id));
  }
}

TEST_F(FileFixture, ALaterFileChannelGetsEveryReply) {
  velmora::testing::write_file(at("small"), "small");
  Agent agent(options());
  auto v = session::testing::admit(agent, "relink");
  FileViewer f(*v);
  // Set before the first request, so that its reply counts only if it came on channel 1.
  f.only_channel(1);
  EXPECT_EQ(
      f.ask({{"op", "list"}, {"req", 1}, {"path", root().string()}, {"show_hidden", false}})["op"],
      "list_result");
  v->send({{"cmd", "reopen_file"}});
  // The second channel must be open before the filter moves to it, or the next request could still
  // travel on the first.
  ASSERT_TRUE(v->wait(
      [](const json& e) { return e.value("ev", "") == "file_open" && e.value("chan", 0) == 2; }));
  f.only_channel(2);
  // Requests on the later channel are answered on it, downloads sent on it.
  EXPECT_EQ(
      f.ask({{"op", "list"}, {"req", 3}, {"path", root().string()}, {"show_hidden", false}})["op"],
      "list_result");
  auto small = f.ask({{"op", "download_start"}, {"req", 4}, {"path", at("small")}});
  ASSERT_EQ(small["op"], "download_ready") << small;
  EXPECT_EQ(f.download(small["job"]), "small");
  v->send({{"cmd", "quit"}});
  ASSERT_TRUE(agent.wait_bye("relink"));
}

// Computes the digest in one call and returns it as hex, the form in which the viewer reports its
// own.
std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return session::testing::hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Holds every thread of a pool until released (at the latest when it goes).
class BlockedPool {
 public:
  // Posts one waiting task per thread; the shared future lets a single promise free them all. The
  // count has to match the pool's size, because a thread left over would keep working.
  BlockedPool(boost::asio::thread_pool& pool, int threads) {
    auto gate = release_.get_future().share();
    for (int i = 0; i < threads; ++i)
      boost::asio::post(pool, [gate] { gate.wait(); });
  }
  // Releasing here matters when an assertion leaves the test early: the pool's destructor joins
  // its threads and would otherwise wait for them forever.
  ~BlockedPool() { release(); }
  void release() {
    // A promise may be fulfilled once, and release() runs twice when a test calls it before the
    // destructor does.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// While the session's writes wait (a writer that stalls), the viewer's upload is held back, never
// dropped: every frame is written in order and the file's SHA-256 is the viewer's.
TEST_F(FileFixture, AnUploadUnderAStalledWriterLosesNoFrame) {
  auto& log = velmora::testing::LogRecorder::get();
  // Empties the recorder, so the log line awaited below cannot be one left by an earlier test.
  log.take();
  Agent agent(options());
  auto v = session::testing::admit(agent, "slow-disk");
  FileViewer f(*v);
  constexpr std::size_t kSize = 12 * 1024 * 1024;
  auto ready = f.ask({{"op", "upload_start"},
                      {"req", 1},
                      {"path", at("up.bin")},
                      {"size", kSize},
                      {"mtime", 1600000000}});
  ASSERT_EQ(ready["op"], "upload_ready") << ready;
  // Blocked after upload_ready, so the start itself is not held up. The fixture's pool has two
  // threads, and both are taken.
  BlockedPool writer(pool_, 2);
  // The viewer makes the 12 MiB itself from the seed and reports their SHA-256, which spares
  // passing them through the command stream as hex.
  v->send({{"cmd", "upload_data"}, {"job", ready["job"]}, {"size", kSize}, {"seed", 7}});
  auto queued = v->wait_event("upload_queued", 0, 60s);
  ASSERT_TRUE(queued);
  // Checked before the writer is released, which shows that the backlog limit was reached while no
  // write could run.
  EXPECT_TRUE(log.wait_for("file channel backlog over", 60s));
  writer.release();
  auto done = f.ask({{"op", "upload_end"}, {"req", 2}, {"job", ready["job"]}});
  EXPECT_EQ(done, (json{{"op", "ok"}, {"req", 2}}));
  EXPECT_EQ(sha256_hex(velmora::testing::read_file(at("up.bin"))), (*queued)["sha256"]);
  v->send({{"cmd", "quit"}});
  ASSERT_TRUE(agent.wait_bye("slow-disk"));
}

// A viewer that stops reading while a download fills the channel: after the stall limit the
// session ends with the error.
TEST_F(FileFixture, AViewerThatStopsReadingEndsTheSessionWithTheError) {
  auto& log = velmora::testing::LogRecorder::get();
  log.take();
  // 64 MiB, so that the download is still under way when the viewer freezes.
  velmora::testing::write_file(at("big"), pattern(64 * 1024 * 1024));
  // The limit is changed in a copy, leaving the object that file_services() returned as it was.
  auto services = std::make_shared<files::FileServices>(*file_services(pool_));
  services->stall_limit = 2s;
  AgentOptions o = options();
  o.facilities.files = file_facility(services);
  Agent agent(std::move(o));
  auto v = session::testing::admit(agent, "stall");
  FileViewer f(*v);
  auto ready = f.ask({{"op", "download_start"}, {"req", 1}, {"path", at("big")}});
  ASSERT_EQ(ready["op"], "download_ready") << ready;
  // The freeze of 8 s outlasts the 2 s stall limit; a freeze shorter than the limit would let the
  // download go on.
  v->send({{"cmd", "freeze"}, {"seconds", 8}});
  ASSERT_TRUE(agent.wait_bye("stall"));
  auto closes = agent.audits().of("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["ok"], false);
  EXPECT_TRUE(log.saw("session ended with error: the viewer stopped reading the file channel"));
}

TEST_F(FileFixture, ScreenshotIsAPngDownload) {
  Agent agent(options());
  auto v = session::testing::admit(agent, "shot");
  FileViewer f(*v);
  auto ready = f.ask({{"op", "screenshot"}, {"req", 7}});
  ASSERT_EQ(ready["op"], "download_ready") << ready;
  EXPECT_EQ(ready["name"], "screenshot.png");
  const std::string png = f.download(ready["job"]);
  ASSERT_EQ(png.size(), std::size_t(ready["size"]));
  // The header fields read below end at byte 23.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Reads four big-endian bytes. In a PNG the 8-byte signature is followed by the length and name
  // of the IHDR chunk, 4 bytes each, which puts the width at 16 and the height at 20; 1280 is
  // stored as 00 00 05 00.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) |
           (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1280u);  // the test-pattern display
  EXPECT_EQ(be32(20), 720u);
}

TEST_F(FileFixture, FetchesTrustTheAgentsCaFile) {
  AgentOptions o = options();
  const fs::path ca = dir_.path() / "ca.pem";
  // The configuration names the file before it exists: the CA comes from the agent's own test
  // server, so the file can be written only once the agent has been built, and must be there
  // before the fetch.
  o.tune = [ca](state::AgentConfig& c) { c.ca_cert = ca; };
  // The company server is the signalling server.
  ServerAgent agent(std::move(o));
  velmora::testing::write_file(ca, agent.pki().ca_pem);
  auto v = session::testing::admit(agent, "fetch-ca");
  FileViewer f(*v);
  // The company server is the test server, whose certificate only the private CA vouches for.
  const std::string url = http::http_base_url(agent.state().connection().server_url) +
                          "/api/storage/file/" + std::string(64, 'a');
  ASSERT_TRUE(url.starts_with("https://")) << url;
  auto ready =
      f.ask({{"op", "fetch_start"}, {"req", 1}, {"url", url}, {"path", at("f.bin")}, {"size", 11}});
  ASSERT_EQ(ready["op"], "fetch_ready") << ready;
  // The handshake passed: the answer is the server's own (it knows no storage).
  auto failed = f.event("fetch_failed", ready["job"]);
  // A failed certificate check would give no HTTP status, so a 404 proves that the connection was
  // accepted and the request answered.
  EXPECT_EQ(failed["code"], "not_found") << failed;
  EXPECT_EQ(failed["message"], "server answered 404 Not Found");
}

// The service's socket server, run by the test with its seams: this user at the console, a send
// that counts, and a rate-limit clock that stands still.
class SasService {
 public:
  explicit SasService(fs::path socket) {
    env_.socket_path = std::move(socket);
    // As this clock never moves, a second send falls within the rate limit however slowly the test
    // runs.
    env_.clock = std::make_shared<ManualClock>();
    const passwd* pw = ::getpwuid(::getuid());
    // The console session is number 1 and the client's session below is also 1, so the caller
    // counts as the one at the console.
    env_.console = [user = std::string(pw ? pw->pw_name : "root")] {
      return std::optional(platform::ConsoleState{1, user, false});
    };
    env_.client_session = [](const sas::Peer&) { return std::optional<std::uint32_t>(1); };
    env_.send = [this]() -> Status {
      ++sends;
      return {};
    };
    done_ = boost::asio::co_spawn(rt_.make_strand(), sas::serve_pipe(rt_, stop_.receiver(), env_),
                                  boost::asio::use_future);
    // Returns once the socket exists, so a client made after the constructor finds something to
    // connect to.
    EXPECT_TRUE(session::testing::eventually([&] { return fs::exists(env_.socket_path); }));
  }
  // The serving coroutine uses env_ and this object's counter, so it must have ended before the
  // members go.
  ~SasService() {
    stop_.raise();
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
  }
  // Atomic because the service's runtime increments it while the test's thread reads it.
  std::atomic<int> sends{0};

 private:
  runtime::Runtime rt_;
  sas::StopSignal stop_;
  sas::ServerEnv env_;
  std::future<Status> done_;
};

json next_sas_result(Peer& v, std::size_t nth) {
  // Counts the matching answers from 1. The first answer stays in the viewer's record, so the
  // second request has to ask for answer 2 or it would find the first again.
  auto e = v.wait([&, seen = std::size_t{0}](const json& e) mutable {
    return e.value("ev", "") == "msg" && e["msg"].value("type", "") == "action_result" &&
           e["msg"]["action"] == "sas" && ++seen == nth;
  });
  EXPECT_TRUE(e);
  return e ? (*e)["msg"] : json();
}

TEST(SessionSas, CtrlAltDelReachesTheServiceAndComesBack) {
  velmora::testing::TempDir dir{"velmora-plugs-sas"};
  const fs::path socket = dir.path() / "run" / "sas.sock";
  SasService service(socket);
  AgentOptions o;
  o.facilities.sas = sas_client({.socket = socket});
  Agent agent(std::move(o));
  auto v = session::testing::admit(agent, "sas");
  session::testing::send(*v, {{"type", "action"}, {"name", "sas"}});
  EXPECT_EQ(
      next_sas_result(*v, 1),
      (json{{"type", "action_result"}, {"action", "sas"}, {"ok", true}, {"reason", nullptr}}));
  EXPECT_EQ(service.sends, 1);
  // Within 2 s of the last one the service refuses.
  session::testing::send(*v, {{"type", "action"}, {"name", "sas"}});
  auto refused = next_sas_result(*v, 2);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["reason"], "rate_limited");
  // Still 1: the refusal happened before the send, not after it.
  EXPECT_EQ(service.sends, 1);
}

TEST(SessionSas, WithoutTheServiceTheAnswerIsServiceUnavailable) {
  velmora::testing::TempDir dir{"velmora-plugs-sas"};
  AgentOptions o;
  // Nothing listens at this path, so the client fails at once instead of waiting for an answer.
  o.facilities.sas = sas_client({.socket = dir.path() / "sas.sock"});
  Agent agent(std::move(o));
  auto v = session::testing::admit(agent, "nosas");
  session::testing::send(*v, {{"type", "action"}, {"name", "sas"}});
  EXPECT_EQ(next_sas_result(*v, 1)["reason"], "service_unavailable");
}

TEST(SessionSas, AServiceThatNeverAnswersFailsByTheDeadline) {
  velmora::testing::TempDir dir{"velmora-plugs-sas"};
  const fs::path path = dir.path() / "sas.sock";
  platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);  // connections wait in the backlog, unanswered
  auto client = sas_client({.socket = path});
  const auto start = std::chrono::steady_clock::now();
  // The deadline is a point in time, measured from the same start as the check below, which allows
  // 1.8 s in all.
  auto outcome = client->send(start + 800ms);
  EXPECT_EQ(outcome.error, session::SasError::Failed);
  EXPECT_NE(outcome.message.find("timed out"), std::string::npos) << outcome.message;
  // Bounded by the deadline, not by the client's 5 s socket time-outs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms + 1s);
}

// Seconds of the session's clock, one at a time (at most 40), until the viewer's latest guard
// message is `want`; the guard looks every second.
bool ticks_until(Agent& agent, Peer& v, std::uint64_t& t, const json& want) {
  // Each turn moves the session's clock by one second and syncs with a fresh number, then looks at
  // the latest guard message alone. The counter is the caller's, so numbers are not reused across
  // calls. The short real pause gives the scan, which does not follow the manual clock, time to
  // finish.
  for (int i = 0; i < 40; ++i) {
    agent.clock().advance(1s);
    session::testing::sync(v, ++t);
    auto guards = session::testing::of_type(v, "guard");
    if (!guards.empty() && guards.back() == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(SessionGuard, ABankWindowCoversTheSessionUntilItCloses) {
  desktop::testing::Xvfb x;
  desktop::testing::Client c(x.display());
  AgentOptions o;
  o.facilities.scanner = window_scanner(desktop::new_x11_fin_guard(x.display()));
  Agent agent(std::move(o));
  auto v = session::testing::admit(agent, "guard");
  const xcb_window_t bank = c.window(0, 0, 300, 200);
  c.set_property(bank, "_NET_WM_NAME", "UTF8_STRING", "KB국민은행 인터넷뱅킹 - Google Chrome");
  c.map(bank);
  // Makes sure the X server has handled the new window before the first scan is provoked.
  c.sync();
  std::uint64_t t = 0;
  ASSERT_TRUE(
      ticks_until(agent, *v, t,
                  {{"type", "guard"}, {"active", true}, {"level", "cover"}, {"category", "bank"}}));
  EXPECT_EQ(
      agent.state().session_snapshot("guard")->guard,
      (std::optional<state::SessionGuard>{{state::GuardLevel::Cover, state::FinCategory::Bank}}));
  // The cover applies to still pictures as well as video: a screenshot request is refused while it
  // is up.
  FileViewer f(*v);
  EXPECT_EQ(f.ask({{"op", "screenshot"}, {"req", 1}}),
            (json{{"op", "error"},
                  {"req", 1},
                  {"code", "permission_denied"},
                  {"message", "financial screen protection"}}));
  xcb_destroy_window(c.c(), bank);
  c.sync();
  ASSERT_TRUE(ticks_until(agent, *v, t, {{"type", "guard"}, {"active", false}}));
  EXPECT_FALSE(agent.state().session_snapshot("guard")->guard);
  // One message for the cover and one for its end; the ticks in between repeated nothing.
  EXPECT_EQ(session::testing::of_type(*v, "guard").size(), 2u);
}

// The display the guard watched is lost: nothing is known of its windows, so the session is
// covered, with one warning however long the scans fail.
TEST(SessionGuard, ALostDisplayCoversTheSession) {
  desktop::testing::Xvfb x;
  AgentOptions o;
  o.facilities.scanner = window_scanner(desktop::new_x11_fin_guard(x.display()));
  Agent agent(std::move(o));
  auto v = session::testing::admit(agent, "lost");
  std::uint64_t t = 0;
  // Three scans of a healthy display first, with no guard message, so the cover seen later can be
  // put down to the loss.
  for (int i = 0; i < 3; ++i) {
    agent.clock().advance(1s);
    session::testing::sync(*v, ++t);
  }
  EXPECT_TRUE(session::testing::of_type(*v, "guard").empty());
  // Cleared just before the display goes, so the count at the end holds this failure's warnings
  // alone.
  velmora::testing::LogRecorder::get().take();
  x.kill();
  const json covered = {
      {"type", "guard"}, {"active", true}, {"level", "cover"}, {"category", "finance"}};
  ASSERT_TRUE(ticks_until(agent, *v, t, covered));
  // Three more failing scans, which must add neither a message nor a warning.
  for (int i = 0; i < 3; ++i) {
    agent.clock().advance(1s);
    session::testing::sync(*v, ++t);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(session::testing::of_type(*v, "guard"), std::vector<json>{covered});
  EXPECT_EQ(agent.state().session_snapshot("lost")->guard,
            (std::optional<state::SessionGuard>{
                {state::GuardLevel::Cover, state::FinCategory::Finance}}));
  std::size_t warnings = 0;
  // Each comparison adds 0 or 1, so the sum is the number of matching lines.
  for (const auto& line : velmora::testing::LogRecorder::get().take())
    warnings += line.find("WARN agent::session: financial window scan failed") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

// No X display (a server, a headless host): no scanner, so no session is covered for want of one.
TEST(SessionGuard, WithoutAnXDisplayNoScannerIsInstalled) {
  // Has to stay alive through the next line, where the guard is made without a display name,
  // unlike in the tests above.
  desktop::testing::ScopedDisplay none(std::nullopt);
  EXPECT_EQ(window_scanner(desktop::new_x11_fin_guard()), nullptr);
}

}  // namespace
}  // namespace velmora::facilities::testing
