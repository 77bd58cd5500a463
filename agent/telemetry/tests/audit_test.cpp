/*
 * Exercises the audit event queue, a list in memory backed by a file with one JSON object per
 * line. The fixture gives each test a folder of its own, writes raw file text and reads it back,
 * so the tests can check both what loading makes of given bytes and which bytes acknowledging
 * leaves behind. Loading the same path a second time stands for a restart of the program, and its
 * result has to agree with the list in memory.
 */
#include "agent/telemetry/audit.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/log_recorder.hpp"

namespace velmora::telemetry {
namespace {

namespace fs = std::filesystem;

class AuditQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel apart. Clearing the folder
    // first removes what an aborted run with the same id may have left. The queue file is not
    // created here, so a test starts with it missing.
    dir_ = fs::temp_directory_path() /
           ("audit-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / kAuditQueueFileName;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a queue
  // is loaded. It replaces whatever the file held.
  void put(std::string_view text) const { std::ofstream(path_, std::ios::binary) << text; }

  static std::string line(std::string_view nonce, std::string_view kind) {
    // Has to match the queue's own output byte for byte, because the acknowledge test compares the
    // rewritten file with these lines.
    return R"({"nonce":")" + std::string(nonce) + R"(","kind":")" + std::string(kind) +
           R"(","at":1,"detail":{}})" + "\n";
  }

  static std::vector<std::string> nonces(const AuditQueue& q) {
    std::vector<std::string> out;
    for (const auto& e : pending_audit_events(q))
      out.push_back(e.nonce);
    return out;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(AuditQueueTest, LoadSkipsBlankCarriageReturnAndGarbageLines) {
  std::string crlf = line("c", "x");
  // Puts the carriage return in front of the final line feed, as a file with Windows line ends has
  // it.
  crlf.insert(crlf.size() - 1, "\r");
  put(line("a", "conn_new") + "\n   \n" + line("b", "auth_fail") + "garbage\n" + crlf);
  AuditQueue q = load_audit_queue(path_);
  EXPECT_EQ(nonces(q), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(AuditQueueTest, MissingOrUnreadableFileStartsEmpty) {
  EXPECT_TRUE(pending_audit_events(load_audit_queue(dir_ / "none.jsonl")).empty());
  put("\xff\xfe not json");
  EXPECT_TRUE(pending_audit_events(load_audit_queue(path_)).empty());
}

TEST_F(AuditQueueTest, RecordCreatesFolderAndEventsSurviveRestart) {
  fs::path nested = dir_ / "new" / "folder" / kAuditQueueFileName;
  AuditQueue q = load_audit_queue(nested);
  std::thread t1([&] { record_audit_event(q, "conn_new", {{"source", "10.0.0.1"}}); });
  std::thread t2([&] { record_audit_event(q, "auth_fail", {{"source", "10.0.0.2"}}); });
  t1.join();
  t2.join();
  auto pending = pending_audit_events(q);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_NE(pending[0].nonce, pending[1].nonce);
  EXPECT_EQ(pending[0].nonce.size(), 32u);
  // The threads may record in either order, but the list and the file must agree on it: the
  // comparison covers the order as well as the content.
  EXPECT_EQ(pending_audit_events(load_audit_queue(nested)), pending);
}

TEST_F(AuditQueueTest, AckRemovesNamedEventsAndRewritesTheRest) {
  put(line("a", "k") + line("b", "k") + line("c", "k"));
  AuditQueue q = load_audit_queue(path_);
  // "zzz" names no queued event: an unknown nonce is passed over and does not make the call fail.
  std::vector<std::string> ack{"b", "zzz"};
  ASSERT_TRUE(ack_audit_events(q, ack));
  EXPECT_EQ(nonces(q), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(file(), line("a", "k") + line("c", "k"));
  ASSERT_TRUE(ack_audit_events(q, std::vector<std::string>{"none"}));
  EXPECT_EQ(file(), line("a", "k") + line("c", "k"));
}

TEST_F(AuditQueueTest, BatchesTakeTheOldestEventsWithinBothLimits) {
  EXPECT_TRUE(pending_audit_batch(load_audit_queue(path_)).empty());
  put(line("a", "k") + line("b", "k") + line("c", "k") + line("d", "k") + line("e", "k"));
  AuditQueue q = load_audit_queue(path_);
  // The line feed counts towards the byte limit. A line here is 44 bytes, so 88 admits two events
  // and 87 just one; without the line feeds two would take 86 and still fit.
  const std::size_t one = line("a", "k").size();  // an event's line
  struct Case {
    AuditBatchLimits limits;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"a", "b", "c", "d", "e"}},
      {{.events = 2}, {"a", "b"}},
      {{.bytes = 2 * one}, {"a", "b"}},
      {{.bytes = 2 * one - 1}, {"a"}},
      {{.events = 3, .bytes = 4 * one}, {"a", "b", "c"}},
      // An event larger than the byte limit still goes, alone, or it would block the queue.
      {{.bytes = 1}, {"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : pending_audit_batch(q, c.limits))
      got.push_back(e.nonce);
    EXPECT_EQ(got, c.want) << c.limits.events << " events, " << c.limits.bytes << " bytes";
  }
  EXPECT_EQ(nonces(q).size(), 5u) << "taking a batch leaves the queue as it is";
}

TEST_F(AuditQueueTest, TornLastLineCostsOnlyItself) {
  std::string torn = line("c", "k");
  // The fragment has no line feed. An event appended directly behind it would merge with it into
  // one unreadable line and be lost at the next load, so the last check finds the new nonce only
  // if it got a line of its own.
  put(line("a", "k") + line("b", "k") + torn.substr(0, torn.size() / 2));
  AuditQueue q = load_audit_queue(path_);
  EXPECT_EQ(nonces(q), (std::vector<std::string>{"a", "b"}));
  auto event = make_audit_event("conn_new", nlohmann::json::object(), {});
  ASSERT_TRUE(event);
  ASSERT_TRUE(append_audit_line(q, *event));
  AuditQueue again = load_audit_queue(path_);
  EXPECT_EQ(nonces(again), (std::vector<std::string>{"a", "b", event->nonce}));
}

TEST_F(AuditQueueTest, FailedAppendLeavesEventOutOfTheList) {
  fs::create_directories(path_);  // a folder where the file should be
  AuditQueue q = load_audit_queue(path_);
  // A null detail is accepted, and the epoch as the time gives an event time of 0.
  auto event = make_audit_event("k", nullptr, std::chrono::system_clock::time_point{});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at, 0u);
  auto r = append_audit_line(q, *event);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("open audit queue: ")) << r.error().full();
  EXPECT_TRUE(pending_audit_events(q).empty());
}

// While the server does not acknowledge, the queue stays bounded: the oldest events go, a report
// of the loss takes the front (so the next upload carries it) and one ERROR says so.
TEST_F(AuditQueueTest, FullQueueDropsTheOldestAndReportsTheCount) {
  // Empties the recorder, so that the count at the end covers the lines of this test alone.
  velmora::testing::LogRecorder::get().take();
  AuditQueue q = load_audit_queue(path_, 10);
  std::vector<std::string> recorded;
  auto record = [&](int i) {
    auto e = make_audit_event("login_failed", {{"i", i}}, std::chrono::system_clock::now());
    ASSERT_TRUE(e);
    ASSERT_TRUE(append_audit_line(q, *e));
    recorded.push_back(e->nonce);
  };
  for (int i = 0; i < 10; ++i)
    record(i);
  EXPECT_EQ(pending_audit_events(q).size(), 10u);
  // The eleventh event needs a place and so does the report about the loss: 11 events and 1 report
  // against a limit of 10 cost the two oldest events, hence the count of 2 and nine events kept.
  record(10);
  auto pending = pending_audit_events(q);
  ASSERT_EQ(pending.size(), 10u);
  EXPECT_EQ(pending[0].kind, "audit_dropped");
  EXPECT_EQ(pending[0].detail, (nlohmann::json{{"count", 2}}));
  std::vector<std::string> kept(recorded.begin() + 2, recorded.end());
  std::vector<std::string> now;
  for (std::size_t i = 1; i < pending.size(); ++i)
    now.push_back(pending[i].nonce);
  EXPECT_EQ(now, kept);
  // The file holds what the list holds; the batch to send starts with the report.
  EXPECT_EQ(pending_audit_events(load_audit_queue(path_)), pending);
  EXPECT_EQ(pending_audit_batch(q).front().kind, "audit_dropped");

  // Still full: another report, no second ERROR; earlier reports are never dropped.
  record(11);
  // Two more events go this time, since the first report keeps its place: two reports and eight
  // events make up the ten.
  pending = pending_audit_events(q);
  ASSERT_EQ(pending.size(), 10u);
  EXPECT_EQ(pending[0].kind, "audit_dropped");
  EXPECT_EQ(pending[1].kind, "audit_dropped");
  int errors = 0;
  for (const auto& l : velmora::testing::LogRecorder::get().take())
    errors += l.find("audit queue full (10 events): dropping the oldest") != std::string::npos;
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace velmora::telemetry
