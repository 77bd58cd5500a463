/*
 * Tests a policy value that is raised around a send and put back afterwards, and the questions put
 * to logind about the console's session. The value is a plain file in a temporary folder, with a
 * second file beside it recording what to restore while it is raised. The send is a callback of
 * the test, so it can look at both files at the very moment they matter. The session tests run
 * against a mock logind, with seat and session files written by hand.
 */
#include "sas/policy.hpp"

#include "platform/console.hpp"
#include "platform/logind.hpp"
#include "sas/tests/fixture.hpp"

namespace velmora::sas {
namespace {

using namespace std::chrono_literals;
using testing::LogRecorder;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class Policy : public ::testing::Test {
 protected:
  Policy() { LogRecorder::get().take(); }
  PolicyEnv env(std::function<Status()> send) {
    // A delay of 100 ms keeps the wait for the restore short; a test that must rule out the timer
    // sets its own.
    return {.dir = dir_.path() / "policy", .send = std::move(send), .restore_after = 100ms};
  }
  // Reads the file anew at each call. An absent file and one that holds no number both come back
  // as no value.
  std::optional<std::uint32_t> value() { return read_policy_value(dir_.path() / "policy"); }
  std::filesystem::path record() {
    return dir_.path() / "policy" / "SoftwareSASGeneration.restore";
  }

  TempDir dir_;
};

TEST_F(Policy, RaisesForTheSendAndRestoresASecondLater) {
  // Raising sets the lowest bit and keeps the others: 0 becomes 1 and 2 becomes 3, while 1 and 3
  // already have it and stay. Text that is no number counts as absent, so it is raised to 1 and
  // afterwards there is no value.
  struct Case {
    std::optional<std::string> stored;  // file content before; none: absent
    std::optional<std::uint32_t> during, after;
  };
  const Case cases[] = {
      {std::nullopt, 1, std::nullopt}, {"0\n", 1, 0}, {"2\n", 3, 2}, {"1\n", 1, 1}, {"3\n", 3, 3},
      {"text\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() / "policy");
    if (c.stored) write_file(dir_.path() / "policy" / "SoftwareSASGeneration", *c.stored);
    std::optional<std::uint32_t> seen;
    bool record_seen = false;
    {
      SasPolicy policy(env([&]() -> Status {
        // Taken inside the send, because by the time send_blocking returns the restore may be
        // close or already done.
        seen = value();
        record_seen = std::filesystem::exists(record());
        return {};
      }));
      ASSERT_TRUE(policy.send_blocking());
      EXPECT_EQ(seen, c.during) << c.stored.value_or("absent");
      // What to put back was on disk before the raise.
      EXPECT_EQ(record_seen, !(c.during == c.after)) << c.stored.value_or("absent");
      // The value is back a little later, without waiting for the owner to go.
      EXPECT_TRUE(testing::eventually([&] { return value() == c.after; }, 2s))
          << c.stored.value_or("absent");
    }
    // Looked at only after the policy's scope has ended, when no restore can still be under way.
    EXPECT_FALSE(std::filesystem::exists(record()));
  }
}

TEST_F(Policy, FailedSendStillRestores) {
  SasPolicy policy(env([] { return fail("no console session"); }));
  auto r = policy.send_blocking();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "no console session");
  // There was no file before the send, so restoring means having no value again, not a 0.
  EXPECT_TRUE(testing::eventually([&] { return !value(); }, 2s));
}

TEST_F(Policy, StopRestoresAtOnce) {
  write_file(dir_.path() / "policy" / "SoftwareSASGeneration", "0\n");
  auto start = std::chrono::steady_clock::now();
  {
    auto e = env([] { return Status{}; });
    // With an hour to go the timer cannot be what restores the value; only the end of the policy's
    // scope can.
    e.restore_after = 1h;
    SasPolicy policy(std::move(e));
    ASSERT_TRUE(policy.send_blocking());
    EXPECT_EQ(value(), 1u);
  }
  EXPECT_EQ(value(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Policy, NextStartRestoresWhatAnInterruptedSendLeftRaised) {
  // As left by a process that ended within the second: raised, with its record.
  write_file(dir_.path() / "policy" / "SoftwareSASGeneration", "3\n");
  // The record holds the value to go back to: 3 is 2 with the lowest bit raised, so check() must
  // write 2 and drop the record.
  write_file(record(), "2\n");
  SasPolicy policy(env([] { return Status{}; }));
  policy.check();
  EXPECT_EQ(value(), 2u);
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_TRUE(LogRecorder::get().saw("left raised by an interrupted send"));
  // The restore comes first and leaves 2, whose lowest bit is clear, so there is nothing left to
  // warn about.
  EXPECT_FALSE(LogRecorder::get().saw("services allowed"));

  write_file(dir_.path() / "policy" / "SoftwareSASGeneration", "1\n");
  // The word stands for "there was no file", which a number could not express; check() then
  // removes the value instead of writing one.
  write_file(record(), "absent\n");
  policy.check();
  EXPECT_FALSE(value());
}

// Without a record nothing tells a leftover from a deliberate setting, so check() only warns and
// the 1 stays.
TEST_F(Policy, AllowedByPolicyWarnsAndIsLeftAlone) {
  write_file(dir_.path() / "policy" / "SoftwareSASGeneration", "1\n");
  SasPolicy policy(env([] { return Status{}; }));
  policy.check();
  EXPECT_TRUE(LogRecorder::get().saw(
      "WARN sas::win: SoftwareSASGeneration is 1 (services allowed); it may be left from an "
      "interrupted send or set by policy"));
  EXPECT_EQ(value(), 1u);
}

TEST_F(Policy, FolderOthersMayChangeIsRefused) {
  std::filesystem::create_directories(dir_.path() / "policy");
  std::filesystem::permissions(dir_.path() / "policy", std::filesystem::perms::all);
  bool sent = false;
  SasPolicy policy(env([&] {
    sent = true;
    return Status{};
  }));
  auto r = policy.send_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("open policy key: "));
  // The folder is checked before anything is sent, so the refusal leaves no send without its
  // raise.
  EXPECT_FALSE(sent);
}

TEST(LockConsole, LocksLogindsConsoleSession) {
  TempDir dir;
  testing::MockLogind logind(dir.path());
  platform::LoginSessionSource src{.run_dir = dir.path() / "run", .bus_address = logind.address()};
  // Neither the run folder nor a session exists yet, so there is no active session to lock. The
  // seat file written next supplies it.
  EXPECT_EQ(lock_console_session(src).error().full(), "no console session");
  write_file(src.run_dir / "seats" / "seat0", "ACTIVE=c1\n");
  logind.mock("AddSession", "ssusb c1 seat0 0 root true");
  ASSERT_TRUE(lock_console_session(src));
  // The id reaches logind as the string "c1"; session ids need not be numbers.
  EXPECT_NE(logind.calls_of("LockSession").find("s \"c1\""), std::string::npos)
      << logind.calls_of("LockSession");
}

TEST(LockConsole, LockedHintFromLogind) {
  TempDir dir;
  testing::MockLogind logind(dir.path());
  platform::LoginSessionSource src{.run_dir = dir.path() / "run", .bus_address = logind.address()};
  write_file(src.run_dir / "seats" / "seat0", "ACTIVE=4\n");
  write_file(src.run_dir / "sessions" / "4", "CLASS=user\nNAME=root\n");
  logind.mock("AddSession", "ssusb 4 seat0 0 root true");
  EXPECT_FALSE(platform::console_state(src)->locked);
  // The hint changes on the bus alone, with both files left as they were, so the second answer
  // must come from asking logind again.
  testing::run_command("busctl --address=" + logind.address() +
                       " call org.freedesktop.login1 /org/freedesktop/login1/session/4 "
                       "org.freedesktop.login1.Session SetLockedHint b true");
  EXPECT_TRUE(platform::console_state(src)->locked);
}

}  // namespace
}  // namespace velmora::sas

namespace velmora::sas {
namespace {

TEST(LockConsole, SessionOfAPeerFromLogind) {
  testing::TempDir dir;
  testing::MockLogind logind(dir.path());
  logind.mock("AddSession", "ssusb c3 seat0 0 root true");
  // The template lacks GetSessionByPID.
  logind.mock("AddMethod",
              "sssss org.freedesktop.login1.Manager GetSessionByPID u o "
              "'ret = \"/org/freedesktop/login1/session/c3\" if args[0] == " +
                  std::to_string(::getpid()) + " else \"/none\"'");
  // The mocked method names c3 for this process only and "/none" for any other pid, so pid 1 has
  // no session. A bus that cannot be reached gives the same empty answer instead of an exception.
  platform::Logind client(logind.address());
  EXPECT_EQ(client.session_of_pid(::getpid()), "c3");
  EXPECT_FALSE(client.session_of_pid(1));
  EXPECT_FALSE(platform::Logind("unix:path=/nonexistent").session_of_pid(::getpid()));
}

}  // namespace
}  // namespace velmora::sas
