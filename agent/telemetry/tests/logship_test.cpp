/*
 * Drives LogShipState as a queue in memory: lines enter through on_event() or push_log_record(),
 * leave through take_log_batch() and return through requeue_log_batch(), while status() and the
 * queue sizes show what was lost on the way. Crash reports have a smaller queue beside it, and one
 * switch governs both. The later tests check the functions around the queue: code redaction, the
 * choice of the upload target, the upload address and the JSON bodies. The tests build their own
 * states; the override test alone changes the process environment, and it unsets the variable at
 * the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/telemetry/logship.hpp"
#include "agent/telemetry/redact.hpp"
#include "base/version.hpp"
#include "platform/testing/files.hpp"

namespace velmora::telemetry::logship {
namespace {

namespace fs = std::filesystem;
using protocol::LogUploadState;

// The fixed time, in nanoseconds since the epoch, lets a test compare the queued record's time
// exactly.
log::Event event(log::Level level, std::string_view target, std::string_view message,
                 std::span<const log::Field> fields = {}) {
  return {level, target, message, fields,
          std::chrono::system_clock::time_point{} + std::chrono::nanoseconds(1766350000123456789)};
}

// Level and time are constant, so records differ in their text alone and the text can show which
// ones were kept.
LogRecord record(std::string text) {
  return {"info", 1, std::move(text)};
}

TEST(ShipLayer, QueuesEligibleEventsAsRedactedLines) {
  // Of four events two are queued: the second is held back by its target although its level is
  // high enough, the third by its level. Fields are appended to the message as " key=value", and
  // the address among them is not redacted.
  LogShipState s;
  const std::vector<log::Field> fields = {{"peer", "10.0.0.1"}, {"n", 3}};
  s.on_event(event(log::Level::Warn, "agent::session", "code 1234567890 joined", fields));
  s.on_event(event(log::Level::Info, log::kTargetLocal, "stays here"));
  s.on_event(event(log::Level::Debug, "agent", "too detailed"));
  s.on_event(event(log::Level::Error, "agent", "failed"));
  auto batch = s.take_log_batch(500, 409600);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], (LogRecord{"warn", 1766350000123456789,
                                 "agent::session: code [code] joined peer=10.0.0.1 n=3"}));
  EXPECT_EQ(batch[1].level, "error");
  // The ring of recent lines sees the same lines.
  EXPECT_EQ(s.recent_log_lines(),
            (std::vector<std::string>{"agent::session: code [code] joined peer=10.0.0.1 n=3",
                                      "agent: failed"}));
}

TEST(ShipLayer, CutsLongLinesAndKeepsTheRingBounded) {
  LogShipState s;
  // Target prefix and text make 4001 characters, one over the limit. The cut keeps 4000, which is
  // "t: " and 3997 x, and the ellipsis comes on top of that.
  const std::string long_text(4001 - std::string_view("t: ").size(), 'x');
  s.on_event(event(log::Level::Info, "t", long_text));
  auto batch = s.take_log_batch(500, 409600);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].text, "t: " + std::string(3997, 'x') + "\u2026");
  // Taking a batch does not empty the ring, so the long line is still in it here. Of the 61 lines
  // the ring keeps the last 50, "10" to "59", and each 602-character text is shortened to
  // kRecentChars.
  for (int i = 0; i < 60; ++i)
    s.push_log_record(record(std::to_string(i) + std::string(600, 'y')));
  auto recent = s.recent_log_lines();
  ASSERT_EQ(recent.size(), kRecentLimit);
  EXPECT_EQ(recent.front().substr(0, 2), "10");
  EXPECT_EQ(recent.back().size(), kRecentChars);
}

TEST(ShipQueue, LimitsCountDroppedAndBatchesByCountAndBytes) {
  LogShipState s;
  // The bound is inclusive on purpose: kQueueLimit + 1 records go in, so exactly one, the oldest,
  // must fall out.
  for (std::size_t i = 0; i <= kQueueLimit; ++i)
    s.push_log_record(record(std::to_string(i)));
  EXPECT_EQ(s.queued(), kQueueLimit);
  EXPECT_EQ(s.status().dropped, 1u);
  auto batch = s.take_log_batch(500, 409600);
  ASSERT_EQ(batch.size(), 500u);
  EXPECT_EQ(batch.front().text, "1");  // "0" was pushed out
  // Requeued ahead of what came since, then trimmed to the limit from the oldest end.
  s.push_log_record(record("new 1"));
  s.push_log_record(record("new 2"));
  // The batch holds "1" to "500" and two new records have arrived, so putting it back makes the
  // queue two too long. "1" and "2" fall out, which raises the dropped count from 1 to 3 and
  // leaves "3" in front.
  s.requeue_log_batch(batch);
  EXPECT_EQ(s.queued(), kQueueLimit);
  EXPECT_EQ(s.status().dropped, 3u);
  EXPECT_EQ(s.take_log_batch(1, 409600).front().text, "3");

  LogShipState big;
  // This text alone exceeds the byte budget. If it were held back for its size it would block the
  // queue for good; it goes alone, and "next" waits for another batch.
  big.push_log_record(record(std::string(500000, 'z')));
  big.push_log_record(record("next"));
  EXPECT_EQ(big.take_log_batch(500, 409600).size(), 1u);  // the first record always goes
  // Byte budget: text plus 32 per line.
  LogShipState bytes;
  // A record costs 68 + 32 = 100 bytes, so two fill the budget of 200 exactly and still fit; the
  // third would make 300.
  for (int i = 0; i < 3; ++i)
    bytes.push_log_record(record(std::string(68, 'a')));
  EXPECT_EQ(bytes.take_log_batch(500, 200).size(), 2u);
}

TEST(ShipSwitch, OffEmptiesTheQueuesDeletesStoredCrashesAndKeepsCounters) {
  velmora::testing::TempDir dir;
  LogShipState s;
  // One record more than the queue holds, so the dropped count is already 1 before the switch. It
  // is still 1 afterwards: lines cleared by switching off are not counted as dropped.
  for (int i = 0; i < 5001; ++i)
    s.push_log_record(record("x"));
  const fs::path stored = dir.path() / "1-agent-1-abcd.json";
  velmora::testing::write_file(stored, "{}");
  // One report has a stored file and one has none; switching off must clear both entries and
  // delete the file that exists.
  s.queue_crash_report(crash::Report{}, stored);
  s.queue_crash_report(crash::Report{}, std::nullopt);
  s.switch_log_shipping(false);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(s.crash_queued(), 0u);
  EXPECT_FALSE(fs::exists(stored));
  auto st = s.status();
  EXPECT_EQ(st.state, LogUploadState::Off);
  EXPECT_FALSE(st.enabled);
  EXPECT_EQ(st.dropped, 1u);
  // While off, nothing is queued: no lines, no crash reports.
  s.on_event(event(log::Level::Error, "agent", "while off"));
  s.queue_crash_report(crash::Report{}, std::nullopt);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(s.crash_queued(), 0u);
  // Accepts a ring that was emptied as well as one that kept its older lines; what matters is that
  // the line logged while off is not the newest entry.
  EXPECT_TRUE(s.recent_log_lines().empty() || s.recent_log_lines().back() != "agent: while off");

  s.switch_log_shipping(true);
  EXPECT_EQ(s.status().state, LogUploadState::Waiting);
  s.note_accepted(2, 1000);
  // Switching on what is already on changes nothing: the state stays Ok instead of falling back to
  // Waiting, and the sent count is kept.
  s.switch_log_shipping(true);
  EXPECT_EQ(s.status().state, LogUploadState::Ok);
  EXPECT_EQ(s.status().sent, 2u);

  LogShipState forced;
  // With true as the first argument the target itself forces shipping off, and the switch that
  // follows cannot override it.
  forced.set_target(true, "ignored");
  forced.switch_log_shipping(true);
  EXPECT_TRUE(forced.status().forced_off);
  EXPECT_EQ(forced.status().state, LogUploadState::Off);
  EXPECT_FALSE(forced.shipping_on());
}

TEST(ShipQueue, CrashQueueKeepsTheNewestTwenty) {
  LogShipState s;
  for (int i = 0; i < 22; ++i) {
    crash::Report r;
    // The time serves as a serial number. After 22 reports, 0 and 1 have been pushed out, so the
    // first one taken is 2.
    r.at = static_cast<std::uint64_t>(i);
    s.queue_crash_report(r, std::nullopt);
  }
  EXPECT_EQ(s.crash_queued(), kCrashQueueLimit);
  EXPECT_EQ(s.take_crash_entry()->report.at, 2u);
}

TEST(RedactCodes, Table) {
  // A code is ten digits in one run or grouped 3-3-4 by spaces, with no further digit attached. A
  // letter directly before it does not protect it, while dashes, nine digits or eleven digits
  // leave the text as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"code 1234567890 ok", "code [code] ok"},
      {"123 456 7890", "[code]"},
      {"x1234567890", "x[code]"},
      {"12345678901", "12345678901"},
      {"123456789", "123456789"},
      {"123-456-7890", "123-456-7890"},
      {"123 456 78901", "123 456 78901"},
      {"1234567890 and 0987654321", "[code] and [code]"},
      {"", ""},
  };
  for (auto [in, out] : cases)
    EXPECT_EQ(redact_codes(in), out) << in;
}

TEST(LogUrl, OverrideTable) {
  struct Case {
    const char* value;  // null: unset
    LogTarget want;
    // Whether a reason must be written to the out string. Off by choice gives none; Off because
    // the address was not acceptable does.
    bool refused;
  };
  const Case cases[] = {
      {nullptr, {LogTarget::Kind::Server, ""}, false},
      {"  OFF  ", {LogTarget::Kind::Off, ""}, false},
      {"   ", {LogTarget::Kind::Off, ""}, false},
      {"https://logs.example///", {LogTarget::Kind::Url, "https://logs.example"}, false},
      {"http://127.0.0.1:8080/", {LogTarget::Kind::Url, "http://127.0.0.1:8080"}, false},
      {"http://localhost:9", {LogTarget::Kind::Url, "http://localhost:9"}, false},
      // The device secret never travels in the clear, nor to a scheme the client does not speak.
      {"http://logs.example", {LogTarget::Kind::Off, ""}, true},
      {"ftp://logs.example", {LogTarget::Kind::Off, ""}, true},
      {"///", {LogTarget::Kind::Off, ""}, true},
      {"http://127.0.0.1.evil.example", {LogTarget::Kind::Off, ""}, true},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(kLogUrlEnv, c.value, 1);
    else
      ::unsetenv(kLogUrlEnv);
    // Fresh for each case, so that a reason left by an earlier case cannot pass for this one's.
    std::string refused;
    EXPECT_EQ(log_url_override(&refused), c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(!refused.empty(), c.refused) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kLogUrlEnv);
}

TEST(LogUrl, UploadAddress) {
  // For the Server kind the WebSocket scheme maps to its HTTP counterpart, wss to https and ws to
  // http. Host and port stay, and the path is replaced.
  EXPECT_EQ(log_upload_url({LogTarget::Kind::Server, ""}, "wss://srv.example:8443/ws/agent"),
            "https://srv.example:8443/api/agent/logs");
  EXPECT_EQ(log_upload_url({LogTarget::Kind::Server, ""}, "ws://127.0.0.1:9/ws/agent"),
            "http://127.0.0.1:9/api/agent/logs");
  // For the Url kind the server address plays no part, and the path already in the target stays in
  // front of the fixed one.
  EXPECT_EQ(log_upload_url({LogTarget::Kind::Url, "https://logs.example/in"}, "wss://x"),
            "https://logs.example/in/api/agent/logs");
}

TEST(Bodies, CompactWithKeysInByteOrder) {
  // A line is sent as time, level, text, which is not the field order of LogRecord. The time goes
  // as a string: a value this large is beyond 2^53, so a JSON reader that uses doubles could not
  // keep it exact.
  std::vector<LogRecord> lines = {{"info", 1766350000123456789, "agent: a \"q\""},
                                  {"warn", 0, "b"}};
  EXPECT_EQ(
      log_batch_body("velmora-host", "pc", lines),
      R"({"component":"velmora-host","host":"pc","lines":[["1766350000123456789","info","agent: a \"q\""],["0","warn","b"]],"os":"linux","version":")" +
          std::string(kVersion) + R"("})");
  crash::Report r;
  r.kind = "panic";
  r.at = 5;
  // The values are pid, started_at and alive_at in this order; the body sorts them by name, so
  // alive_at comes first.
  r.run = crash::RunInfo{7, 1, 2};
  // A crash body has the same outer keys as a batch, with "lines" present but empty. Unset texts
  // such as the thread are written as empty strings, not left out.
  const std::string body = crash_upload_body("velmora-host", "pc", r);
  EXPECT_TRUE(body.starts_with(R"({"component":"velmora-host","crash":{"arch":"","at":5,)"))
      << body;
  EXPECT_NE(body.find(R"("run":{"alive_at":2,"pid":7,"started_at":1},"thread":"","version":"")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"(},"host":"pc","lines":[],"os":"linux","version":")"), std::string::npos)
      << body;
}

}  // namespace
}  // namespace velmora::telemetry::logship
