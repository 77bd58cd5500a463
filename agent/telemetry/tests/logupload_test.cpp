/*
 * Runs a LogUploader against a local HTTP server, one cycle at a time. A test queues lines or
 * crash reports in the rig's LogShipState, blocks until a cycle has finished, and then compares
 * three things: the requests the server saw, the status of the state, and the delay the uploader
 * wants before its next cycle. The delay is read and never waited for, so back-off tests take no
 * real time. The log recorder is shared by the whole process, so tests that count log lines empty
 * it first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/telemetry/logupload.hpp"
#include "agent/telemetry/tests/log_server.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::telemetry::logship {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::LogUploadState;
using velmora::testing::LogRecorder;
using velmora::testing::LogServer;
using velmora::testing::TempDir;

// Everything one uploader needs, with shipping switched on and the target set to the given server.
struct Rig {
  explicit Rig(const LogServer& server, std::chrono::milliseconds timeout = kRequestTimeout) {
    LogRecorder::get();  // records this test's log lines
    http::ClientOptions o;
    // Makes the client accept the certificate of the test server when it runs with TLS.
    o.ca_file = server.ca_file();
    // The empty member is the function that supplies the server address. The Url kind used here
    // has a fixed address and does without it; the test with a Server target passes one.
    UploadConfig c{{LogTarget::Kind::Url, server.url()},
                   http::Client::create(o).value(),
                   "velmora-host",
                   "pc",
                   "123456789",
                   "s3cret",
                   {},
                   timeout};
    ship.switch_log_shipping(true);
    uploader = std::make_unique<LogUploader>(std::move(c), ship, clock);
  }
  void lines(int n) {
    for (int i = 0; i < n; ++i)
      ship.push_log_record(
          {"info", static_cast<std::uint64_t>(i), "agent: line " + std::to_string(i)});
  }
  // Declared before the uploader, which works on this same object, so that it is destroyed after
  // it.
  LogShipState ship;
  // The clock stands at a known millisecond, which is the value expected later in last_sent_at.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(std::chrono::system_clock::time_point{} + 1766350000123ms);
  std::unique_ptr<LogUploader> uploader;
  runtime::Runtime rt{1, 1};
  // One cycle, awaited on the rig's runtime.
  void cycle() {
    // get() blocks until the coroutine ends and rethrows its exception, so a failing cycle fails
    // the test instead of vanishing on the runtime's thread.
    boost::asio::co_spawn(rt.executor(), uploader->cycle(), boost::asio::use_future).get();
  }
};

// Sends one request without an uploader or a state, to look at the bare outcome. The client is
// passed by reference, and waiting here keeps it and the runtime alive until the coroutine is
// done.
UploadOutcome post(const http::Client& client, std::string url) {
  runtime::Runtime rt{1, 1};
  return boost::asio::co_spawn(rt.executor(), post_log_json(client, std::move(url), "{}", "1", "s"),
                               boost::asio::use_future)
      .get();
}

TEST(LogUpload, BatchOverHttpsCarriesTheDeviceHeadersAndTheBody) {
  LogServer server({.statuses = "200", .body = "", .tls = true, .slow = 5});
  Rig rig(server);
  // More than one batch but no more than two: the first cycle sends kBatchLines, the second the
  // rest, and together they account for the 600 sent.
  rig.lines(600);
  rig.cycle();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["path"], "/api/agent/logs");
  EXPECT_EQ(r["headers"]["X-Device-Id"], "123456789");
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer s3cret");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  auto body = nlohmann::json::parse(r["body"].get<std::string>());
  EXPECT_EQ(body["lines"].size(), kBatchLines);
  EXPECT_EQ(body["lines"][0], nlohmann::json::parse(R"(["0","info","agent: line 0"])"));
  EXPECT_EQ(body["component"], "velmora-host");
  // More lines wait: the fast pace; then the rest, then the quiet pace.
  EXPECT_EQ(rig.uploader->delay(), kBusyDelay);
  rig.cycle();
  EXPECT_EQ(rig.uploader->delay(), kIdleDelay);
  auto st = rig.ship.status();
  EXPECT_EQ(st.state, LogUploadState::Ok);
  EXPECT_EQ(st.sent, 600u);
  EXPECT_EQ(st.last_sent_at, 1766350000123u);
  EXPECT_EQ(st.url, server.url() + "/api/agent/logs");
  rig.cycle();  // nothing queued: no request
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(LogUpload, RefusedBatchIsDroppedAndShown) {
  // 413 is a final answer: sending the same batch again could not succeed, so its ten lines count
  // as dropped and the delay stays at the idle pace. The reply's body is trimmed and appended to
  // the status code in the detail.
  LogServer server({.statuses = "413", .body = "  too big \n", .tls = false, .slow = 5});
  Rig rig(server);
  rig.lines(10);
  rig.cycle();
  auto st = rig.ship.status();
  EXPECT_EQ(st.dropped, 10u);
  EXPECT_EQ(st.state, LogUploadState::Error);
  EXPECT_EQ(st.detail, "HTTP 413 too big");
  EXPECT_EQ(rig.ship.queued(), 0u);
  EXPECT_EQ(rig.uploader->delay(), kIdleDelay);
  EXPECT_TRUE(LogRecorder::get().saw("log server refused 10 lines: HTTP 413 too big"));
}

TEST(LogUpload, OutageBacksOffThenRecovers) {
  // Removes lines recorded by earlier tests; a retry warning among them would spoil the count of
  // one below.
  LogRecorder::get().take();
  LogServer server({.statuses = "503,503,503,200", .body = "", .tls = false, .slow = 5});
  Rig rig(server);
  rig.lines(3);
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 4; ++i) {
    rig.cycle();
    delays.push_back(rig.uploader->delay());
    if (i < 3) {
      EXPECT_EQ(rig.ship.status().detail, "HTTP 503");
    }
  }
  // Three failures double the delay from 10 s to 40 s, and the first success returns it straight
  // to the idle 5 s.
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 5s}));
  auto lines = LogRecorder::get().take();
  // The warning belongs to the outage, not to the attempt: three failed cycles log it once, and
  // the recovery is logged at info level.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("log upload failed, retrying: HTTP 503") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("INFO agent::logship: log upload works again") != std::string::npos;
  }));
  EXPECT_EQ(rig.ship.status().state, LogUploadState::Ok);
  // Every attempt carried the same three lines: nothing was lost.
  for (const auto& r : server.requests())
    EXPECT_EQ(nlohmann::json::parse(r["body"].get<std::string>())["lines"].size(), 3u);
}

TEST(LogUpload, BackoffSteps) {
  std::chrono::milliseconds d = kIdleDelay;
  std::vector<std::chrono::milliseconds> steps;
  // Each step feeds the next. Doubling 160 s would give 320 s, so the cap of 300 s applies and
  // then holds.
  for (int i = 0; i < 7; ++i)
    steps.push_back(d = backoff(d));
  EXPECT_EQ(steps, (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 80s, 160s, 300s, 300s}));
  // A failure during the fast pace also starts at 10 s, so a short busy delay does not lead to a
  // series of quick retries.
  EXPECT_EQ(backoff(kBusyDelay), 10s);
}

TEST(LogUpload, NotFoundAndNoServerAreRetried) {
  LogServer server({.statuses = "404", .body = "", .tls = false, .slow = 5});
  Rig rig(server);
  rig.lines(2);
  rig.cycle();
  // Unlike 413, a 404 keeps the lines and backs off. The Korean detail says that this server does
  // not accept logs.
  EXPECT_EQ(rig.ship.status().detail, "이 서버는 로그를 받지 않습니다 (HTTP 404)");
  EXPECT_EQ(rig.ship.queued(), 2u);
  EXPECT_EQ(rig.uploader->delay(), 10s);

  // A closed port: a transport failure, retried.
  auto client = http::Client::create({}).value();
  auto outcome = post(*client, "http://127.0.0.1:1/api/agent/logs");
  EXPECT_EQ(outcome.kind, UploadOutcome::Kind::Retry);
  EXPECT_FALSE(outcome.message.empty());
  // An address without scheme and host comes back as an outcome to retry as well, not as an
  // exception.
  auto bad = post(*client, "/api/agent/logs");
  EXPECT_EQ(bad.kind, UploadOutcome::Kind::Retry);
}

TEST(LogUpload, CrashReportGoesFirstAndAStuckOneIsRetriedLater) {
  TempDir dir;
  LogServer server({.statuses = "200", .body = "", .tls = false, .slow = 5});
  Rig rig(server);
  crash::Report report;
  report.kind = "panic";
  report.fingerprint = "0123456789abcdef";
  const fs::path file = dir.path() / "1-velmora-host-1-0123456789abcdef.json";
  velmora::testing::write_file(file, "{}");
  rig.ship.queue_crash_report(report, file);
  rig.lines(10);
  rig.cycle();
  auto requests = server.requests();
  // One cycle sends both: the crash report on its own with no lines, then the batch. The stored
  // file is gone once the report has been accepted.
  ASSERT_EQ(requests.size(), 2u);
  auto first = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(first["crash"]["kind"], "panic");
  EXPECT_EQ(first["lines"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(requests[1]["body"].get<std::string>())["lines"].size(), 10u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(LogRecorder::get().saw("crash report sent (panic 0123456789abcdef)"));

  // A reply slower than the request limit: the report stays first in line, the status is left.
  LogServer slow({.statuses = "slow", .body = "", .tls = false, .slow = 3});
  Rig stuck(slow, 500ms);
  stuck.ship.queue_crash_report(report, std::nullopt);
  stuck.lines(1);
  // The status is compared as a whole, so a crash report that fails must leave state, detail and
  // counters alone. The failure shows in the delay, which backs off to 10 s, and both queues keep
  // their entry.
  const auto before = stuck.ship.status();
  stuck.cycle();
  EXPECT_EQ(stuck.ship.crash_queued(), 1u);
  EXPECT_EQ(stuck.ship.queued(), 1u);
  EXPECT_EQ(stuck.ship.status(), before);
  EXPECT_EQ(stuck.uploader->delay(), 10s);
}

TEST(LogUpload, SwitchedOffSendsNothing) {
  LogServer server(LogServer::Options{});
  Rig rig(server);
  rig.lines(5);
  // The lines are queued before the switch, so this also covers lines that were waiting when
  // shipping was turned off.
  rig.ship.switch_log_shipping(false);
  rig.cycle();
  EXPECT_EQ(rig.uploader->delay(), kIdleDelay);
  EXPECT_TRUE(server.requests().empty());
}

// The server's address may change at run time: plain http to another computer sends nothing and
// says so once; once the address is usable again the waiting lines go.
TEST(LogUpload, PlainServerOnAnotherComputerGetsNothing) {
  LogServer server(LogServer::Options{});
  Rig rig(server);
  // Shared with the uploader's address function, so the test can change the address after the
  // uploader has been built.
  auto address = std::make_shared<std::string>("ws://198.51.100.7:9/ws/agent");
  // Replaces the rig's uploader but keeps its state and clock. With the Server kind the upload
  // address comes from the function, which must be asked again after a change for the last cycle
  // to succeed.
  rig.uploader = std::make_unique<LogUploader>(UploadConfig{{LogTarget::Kind::Server, ""},
                                                            http::Client::create({}).value(),
                                                            "velmora-host",
                                                            "pc",
                                                            "123456789",
                                                            "s3cret",
                                                            [address] { return *address; },
                                                            kRequestTimeout},
                                               rig.ship, rig.clock);
  LogRecorder::get().take();
  rig.lines(3);
  rig.cycle();
  rig.cycle();
  // An unusable address is not a refusal by a server: the lines stay queued, and the delay is the
  // idle one without back-off, so a corrected address is noticed soon.
  EXPECT_EQ(rig.ship.queued(), 3u);
  EXPECT_EQ(rig.uploader->delay(), kIdleDelay);
  auto st = rig.ship.status();
  EXPECT_EQ(st.state, LogUploadState::Error);
  EXPECT_EQ(st.detail, "http://198.51.100.7:9/api/agent/logs is plain http to another computer");
  // Two cycles met the same bad address, yet the warning may appear only once. Each matching line
  // adds 1.
  int warned = 0;
  for (const auto& line : LogRecorder::get().take())
    warned += line.find("log and crash report upload is off: ") != std::string::npos;
  EXPECT_EQ(warned, 1);

  *address = "ws://127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1) + "/ws/agent";
  // The new address is still plain ws, but on loopback, which is allowed. The lines that waited
  // through both earlier cycles go out in one request.
  rig.cycle();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(rig.ship.status().state, LogUploadState::Ok);
}

}  // namespace
}  // namespace velmora::telemetry::logship
