/*
 * Checks the diagnostics bundle a user can send: the recent log files, the cleaned memo and a
 * description of the device and its connection. The first tests feed files and texts directly to
 * the functions that pick, decode and redact them. The fixture at the end builds a real agent
 * state from a saved config and compares the whole bundle, including its two JSON forms. Home
 * folder and time zone come from the environment, so tests that depend on them set their own
 * values through a guard that restores the old ones.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/device/system.hpp"
#include "agent/state/config.hpp"
#include "agent/telemetry/diagnostics.hpp"
#include "agent/testing/identity.hpp"
#include "platform/testing/files.hpp"

namespace velmora::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;
using testing::TempDir;
using testing::write_file;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Just the first change of a name is remembered. A second one in the same test would otherwise
    // store the test's own value as the old one.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    ::tzset();
  }
  // A name that was unset before is removed again rather than set to an empty text. The time zone
  // is read anew because TZ may be among the restored names and the C library caches it.
  ~EnvGuard() {
    for (auto& [name, value] : saved_)
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    ::tzset();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// `n` bytes of log lines ("<tag> <number>" padded with spaces to 100 bytes), ending with a line
// feed.
std::string log_lines(std::string_view tag, std::size_t n) {
  std::string out;
  // Overshoots in whole lines, then cuts to n - 1 bytes and adds the line feed. For 1048576 that
  // is 10485 full lines and a last one of 76 bytes. n must be at least 1.
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::string line = fmt::format("{} {}", tag, i);
    line.resize(99, ' ');
    out += line + "\n";
  }
  out.resize(n - 1);
  return out + "\n";
}

TEST(Diagnostics, LogFilesOfTheWindowNewestFirstWithinTheBudget) {
  TempDir dir;
  const fs::path& d = dir.path();
  // Twice what a single file may contribute, so just its last 1048576 bytes can be taken.
  write_file(d / "velmora-host.log.2025-01-31", log_lines("host", 2 * 1048576));
  write_file(d / "velmora-console.log.2025-01-31", log_lines("console", 100));
  // The literal contains zero bytes, so it needs the "s" suffix: as a plain C string it would end
  // after the "w".
  write_file(d / "velmora-host.log.2025-01-29",
             "\xFF\xFE"
             "w\0i\0d\0e\0\n\0"s);                                     // UTF-16
  write_file(d / "velmora-sas.log.2025-01-29", "\x8C\x63\xC7\xD1\n");  // EUC-KR
  write_file(d / "velmora-host.log.2025-01-28", "too old\n");
  write_file(d / "app.log.2025-01-31.bak", "not a log\n");
  write_file(d / "app.log.2025-1-31", "not a date\n");
  write_file(d / "app.log.2025-02-30", "no such day\n");
  // Folders, links and pipes have fitting names but are not regular files. Opening the pipe for
  // reading would even block, since nobody writes to it.
  fs::create_directories(d / "dir.log.2025-01-31");
  fs::create_symlink(d / "velmora-console.log.2025-01-31", d / "link.log.2025-01-31");
  ASSERT_EQ(::mkfifo((d / "fifo.log.2025-01-30").c_str(), 0600), 0);
  write_file(d / "velmora-run-marker", "2025-01-31");

  auto files = diag_log_files(d, 2025y / 1 / 31, std::nullopt);
  // The window is the given day and the two before it, so the 28th is out. Newer days come first,
  // and files of one day follow by name: console before host.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0],
            (DiagLogFile{"velmora-console.log.2025-01-31", log_lines("console", 100), false}));
  EXPECT_EQ(files[1].file, "velmora-host.log.2025-01-31");
  EXPECT_TRUE(files[1].truncated);
  const std::string host = log_lines("host", 2 * 1048576);
  // The tail starts at byte 76 of a 100-byte line. The remaining 24 bytes of that line go, so the
  // text begins with a whole record.
  const std::string tail = host.substr(host.size() - 1048576);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print a megabyte of text on failure.
  EXPECT_TRUE(files[1].text == tail.substr(tail.find('\n') + 1));  // first partial line dropped
  EXPECT_EQ(files[2], (DiagLogFile{"velmora-host.log.2025-01-29", "wide\n", false}));
  EXPECT_EQ(files[3], (DiagLogFile{"velmora-sas.log.2025-01-29", "똠한\n", false}));

  EXPECT_TRUE(diag_log_files(d / "missing", 2025y / 1 / 31, std::nullopt).empty());
}

TEST(Diagnostics, ThreeWholeMebibytesThenNothing) {
  TempDir dir;
  for (const char* name :
       {"a.log.2025-01-31", "b.log.2025-01-31", "c.log.2025-01-30", "d.log.2025-01-29"})
    write_file(dir.path() / name, log_lines(name, 1048576));
  auto files = diag_log_files(dir.path(), 2025y / 1 / 31, std::nullopt);
  // Three files of 1048576 bytes use up the total exactly, and a file of just that size does not
  // count as truncated. The oldest file gets no entry at all, not even an empty one.
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    EXPECT_FALSE(f.truncated) << f.file;
    EXPECT_TRUE(f.text == log_lines(f.file, 1048576)) << f.file;
  }
  EXPECT_EQ(files[2].file, "c.log.2025-01-30");
}

TEST(Diagnostics, LogTextLosesLocalOnlyRecordsAndIsScrubbed) {
  // A line without a time belongs to the record above it, so the continuation disappears together
  // with its local record, while lines before the first record stay. The target has to match as a
  // whole name: "velmora::localx" is kept. Carriage returns go, and a missing final line feed is
  // added.
  const std::string text =
      "preamble line\r\n"
      "2025-01-31T10:00:00.000001Z  INFO agent: started token=abc\r\n"
      "2025-01-31T10:00:01.000001Z  INFO velmora::local: agent started for device 1234567890\n"
      "  continuation of the local event\n"
      "2025-01-31T10:00:02.000001Z  WARN agent::net: reached /home/owner/x\n"
      "\n"
      "2025-01-31T10:00:03.000001Z  INFO velmora::localx: not the local target\n"
      "last without a line feed";
  EXPECT_EQ(redact_log_file(text, "/home/owner"),
            "preamble line\n"
            "2025-01-31T10:00:00.000001Z  INFO agent: started token=[redacted]\n"
            "2025-01-31T10:00:02.000001Z  WARN agent::net: reached ~/x\n"
            "\n"
            "2025-01-31T10:00:03.000001Z  INFO velmora::localx: not the local target\n"
            "last without a line feed\n");
  // An empty file stays empty instead of gaining a line feed, and blank lines at the end are not
  // collapsed.
  EXPECT_EQ(redact_log_file("", std::nullopt), "");
  EXPECT_EQ(redact_log_file("a\n\n", std::nullopt), "a\n\n");
}

TEST(Diagnostics, MemoAndHomeFolder) {
  EnvGuard env;
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", "C:\\Users\\owner");
  EXPECT_EQ(home_dir(), "C:\\Users\\owner");
  EXPECT_EQ(redact_memo("  see C:\\Users\\owner\\x.log  "), "see ~\\x.log");
  env.set("HOME", "/h");
  EXPECT_EQ(home_dir(), std::nullopt);  // too short; the other is not tried
  // With no usable home folder nothing becomes "~", but the general rule for user folders still
  // masks the name.
  EXPECT_EQ(redact_memo("/h/x C:\\Users\\owner\\y"), "/h/x C:\\Users\\[user]\\y");
  env.set("HOME", "/home/\xff");
  EXPECT_EQ(home_dir(), "C:\\Users\\owner");  // not text: the other is tried
  env.set("HOME", "/home/owner");
  EXPECT_EQ(home_dir(), "/home/owner");

  struct Case {
    std::string memo;
    std::string out;
  };
  // 999 letters, a space and 500 more. A cut at 1000 characters leaves the space at the end, and
  // the expected 999 letters show that what the cut leaves is trimmed too.
  const std::string long_memo = std::string(999, 'x') + " " + std::string(500, 'y');
  // Control characters are removed without a replacement, so a tab joins its neighbours to
  // "linetwo". Line feeds are kept, and the two-byte controls U+0080 to U+009F go as well. An
  // invalid byte turns into U+FFFD.
  for (const auto& c : std::initializer_list<Case>{
           {long_memo, std::string(999, 'x')},
           {"     ", ""},
           {"line one\r\nline\ttwo\r\n", "line one\nlinetwo"},
           {"\x01\x7f\xc2\x80\xc2\x9fok\n\n한글", "ok\n\n한글"},
           {"at /home/owner/doc\npassword: x", "at ~/doc\npassword: [redacted]"},
           {"bad \xff byte", "bad \uFFFD byte"},
       })
    EXPECT_EQ(redact_memo(c.memo), c.out) << c.memo;
}

class Bundle : public ::testing::Test {
 protected:
  std::shared_ptr<state::AgentState> make_state(const std::string& server_url) {
    state::AgentConfig c = agent_testing::identity_config();
    const fs::path path = dir_.path() / "agent.json";
    // Plain expectations, because the fatal ones cannot be used in a function that returns a
    // value. The config is saved before it is moved into the state.
    EXPECT_TRUE(state::save_config(path, c));
    auto s = state::new_agent_state(std::move(c), path, server_url, {}, std::nullopt, {});
    EXPECT_TRUE(s) << s.error().full();
    return *s;
  }

  TempDir dir_;
  EnvGuard env_;
};

// West of UTC in the evening the UTC date is already tomorrow: that day's file is today's.
TEST_F(Bundle, BuiltFromTheStatusAndTheLogsOfTheUtcWindow) {
  env_.set("TZ", "XST8");  // eight hours west of UTC, no summer time
  env_.set("HOME", "/home/owner");
  const fs::path logs = dir_.path() / "logs";
  write_file(logs / "velmora-host.log.2025-01-31", "utc today\n");
  write_file(logs / "velmora-host.log.2025-01-29", "two days before\n");
  write_file(logs / "velmora-host.log.2025-01-28", "local window only\n");
  // Tells the two calendars apart: by UTC the window is the 31st to the 29th, by local time it
  // would be the 30th to the 28th. So the file of the 31st must be in and that of the 28th out.
  const auto at = sys_days(2025y / 1 / 31) + hours(3);  // 2025-01-30 19:00 local
  auto clock = std::make_shared<ManualClock>(at);

  auto state = make_state("wss://host.example/ws/agent?x=1#f");
  // The address carries a query and a fragment, either of which could hold a secret. The bundle
  // must show it without both.
  state->init_connection({"wss://host.example/ws/agent?x=1#f", "", true});
  state->set_connection_status(protocol::ConnectionState::Error,
                               "cannot reach /home/owner/x: token=abc");
  auto r = build_diagnostics(*state, {logs, clock});

  EXPECT_EQ(r.format, 1u);
  EXPECT_EQ(r.kind, "manual");
  // The time comes from the clock that was passed in, not from the system.
  EXPECT_EQ(r.created_at, static_cast<std::uint64_t>(system_clock::to_time_t(at)));
  EXPECT_EQ(r.memo, "");
  ASSERT_EQ(r.logs.size(), 2u);
  EXPECT_EQ(r.logs[0].file, "velmora-host.log.2025-01-31");
  EXPECT_EQ(r.logs[1].file, "velmora-host.log.2025-01-29");

  const DiagEnv& e = r.env;
  EXPECT_EQ(e.app_version, device::program_version());
  EXPECT_EQ(e.channel, "default");
  EXPECT_EQ(e.os, device::system_identity().os);
  EXPECT_EQ(e.arch, device::system_identity().arch);
  EXPECT_NE(e.os_version.find('.'), std::string::npos) << e.os_version;
  EXPECT_EQ(e.utc_offset, "-08:00");
  EXPECT_EQ(e.device_id, "123456789");
  EXPECT_EQ(e.computer_name, device::computer_name());
  EXPECT_FALSE(e.org_device);
  EXPECT_EQ(e.org_name, std::nullopt);
  EXPECT_FALSE(e.server_default);
  EXPECT_EQ(e.server_url, "wss://host.example/ws/agent");
  EXPECT_TRUE(e.server_from_command_line);
  EXPECT_EQ(e.connection_state, protocol::ConnectionState::Error);
  EXPECT_EQ(e.connection_detail, "cannot reach ~/x: token=[redacted]");
  EXPECT_EQ(e.sessions, 0u);

  // Text form in declared order, value form in byte order of the names.
  const std::string text = protocol::json::to_string(r);
  EXPECT_TRUE(text.starts_with(R"({"format":1,"kind":"manual","created_at":)")) << text;
  EXPECT_NE(text.find(R"("env":{"app_version":)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(],"memo":""})")) << text;
  const std::string value = diag_value(r).dump();
  EXPECT_TRUE(value.starts_with(R"({"created_at":)")) << value;
  EXPECT_NE(value.find(R"("env":{"app_version":")" + e.app_version + R"(","arch":)"),
            std::string::npos)
      << value;
  // The three names stand side by side because the value form sorts them: "server_url" comes
  // before "sessions", as "r" sorts before "s".
  EXPECT_NE(
      value.find(
          R"("server_url":"wss://host.example/ws/agent","sessions":0,"utc_offset":"-08:00"})"),
      std::string::npos)
      << value;
  EXPECT_EQ(protocol::json::to_string(DiagSendResult{"D-1", 99}),
            R"({"no":"D-1","expires_at":99})");
}

TEST_F(Bundle, DefaultServerHasNoAddress) {
  env_.set("TZ", "UTC0");
  auto state = make_state(std::string(state::kDefaultServerUrl));
  state->init_connection({std::string(state::kDefaultServerUrl), "", false});
  // A null clock is accepted, and a log folder that does not exist gives an empty list, not an
  // error.
  auto r = build_diagnostics(*state, {dir_.path() / "none", nullptr});
  EXPECT_TRUE(r.env.server_default);
  EXPECT_EQ(r.env.server_url, std::nullopt);
  EXPECT_EQ(r.env.utc_offset, "+00:00");
  EXPECT_TRUE(r.logs.empty());
  // The missing address is written as null and not left out, so a reader finds the member either
  // way.
  EXPECT_NE(protocol::json::to_string(r.env).find(R"("server_url":null)"), std::string::npos);

  // Texts that are not UTF-8 come out as text.
  state->set_connection_status(protocol::ConnectionState::Error, "bad \xff byte");
  r = build_diagnostics(*state, {dir_.path() / "none", nullptr});
  EXPECT_EQ(r.env.connection_detail, "bad \uFFFD byte");
  EXPECT_EQ(diag_value(r)["env"]["connection_detail"], "bad \uFFFD byte");
}

}  // namespace
}  // namespace velmora::telemetry
