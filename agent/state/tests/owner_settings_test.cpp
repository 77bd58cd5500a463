// The owner's settings: their limits, the owner's change and the server's policy.
#include <gtest/gtest.h>

#include "agent/state/agent_state.hpp"
#include "agent/state/tests/state_fixture.hpp"

namespace velmora::state {
namespace {

using testing::connected_update;
using testing::ControlQueue;
using testing::StateFixture;

TEST(OwnerSettings, SettingsValidationTexts) {
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  // Rules of the hooks run after the state's own and before the password rule.
  SettingsHooks rules;
  rules.validate_watch_programs =
      [](const std::vector<WatchProgram>& w) -> std::optional<std::string> {
    if (w.empty()) return std::nullopt;
    return "watched programs are refused here";
  };
  rules.validate_log_files = [](const std::vector<LogFile>& l) -> std::optional<std::string> {
    if (l.empty()) return std::nullopt;
    return "log files are refused here";
  };
  struct Case {
    Settings settings;
    bool has_permanent;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {Settings{}, false, nullptr},
      {with([](Settings& s) { s.otp_length = 7; }), false,
       "one-time password length must be 6, 8 or 10"},
      {with([](Settings& s) { s.otp_length = 6; }), false, nullptr},
      {with([](Settings& s) { s.otp_length = 10; }), false, nullptr},
      {with([](Settings& s) { s.max_viewers = 0; }), false, "max viewers must be between 1 and 16"},
      {with([](Settings& s) { s.max_viewers = 17; }), false,
       "max viewers must be between 1 and 16"},
      {with([](Settings& s) { s.max_viewers = 1; }), false, nullptr},
      {with([](Settings& s) { s.max_viewers = 16; }), false, nullptr},
      {with([](Settings& s) { s.idle_minutes = 0; }), false, nullptr},
      {with([](Settings& s) { s.idle_minutes = 1440; }), false, nullptr},
      {with([](Settings& s) { s.idle_minutes = 1441; }), false,
       "idle timeout must be at most 1440 minutes"},
      {with([](Settings& s) {
         s.allow_cidrs = {"10.0.0.0/8", "nope"};
       }),
       false, "not an IP address: nope"},
      {with([](Settings& s) { s.watch_programs.resize(1); }), false,
       "watched programs are refused here"},
      {with([](Settings& s) { s.log_files.resize(1); }), false, "log files are refused here"},
      {with([](Settings& s) {
         s.allow_cidrs = {"nope"};
         s.log_files.resize(1);
       }),
       false, "not an IP address: nope"},
      {with([](Settings& s) {
         s.log_files.resize(1);
         s.approval = Approval::Password;
         s.verification = Verification::Permanent;
       }),
       false, "log files are refused here"},
      {with([](Settings& s) {
         s.approval = Approval::Password;
         s.verification = Verification::Permanent;
       }),
       false, "password-only approval with permanent verification needs a permanent password"},
      {with([](Settings& s) {
         s.approval = Approval::Password;
         s.verification = Verification::Permanent;
       }),
       true, nullptr},
      // The first broken rule wins.
      {with([](Settings& s) {
         s.otp_length = 7;
         s.max_viewers = 0;
       }),
       false, "one-time password length must be 6, 8 or 10"},
  };
  for (const auto& c : cases) {
    auto r = validate_settings(c.settings, c.has_permanent, rules);
    if (c.error)
      EXPECT_EQ(r ? std::string("accepted") : r.error().what(), c.error);
    else
      EXPECT_TRUE(r) << r.error().what();
  }
}

TEST(OwnerSettings, UpdateSettings) {
  StateFixture f;
  auto s = f.make();
  std::string otp = s->current_otp();
  ASSERT_TRUE(s->update_settings(s->config_snapshot().settings));  // identical: still saved
  EXPECT_NE(s->current_otp(), otp);
  EXPECT_EQ(f.rec().watch_lists_changed, 0);

  Settings next = s->config_snapshot().settings;
  next.otp_length = 6;
  next.otp_digits_only = true;
  next.watch_programs = {{"Till", "till.exe", std::nullopt}};
  next.allow_cidrs = {" 10.0.0.1 "};  // stored as given
  ASSERT_TRUE(s->update_settings(next));
  EXPECT_EQ(f.rec().watch_lists_changed, 1);
  EXPECT_EQ(s->current_otp().size(), 6u);
  EXPECT_EQ(s->current_otp().find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(parse_agent_config(f.file()).value().settings, next);

  // The guard may not be switched off while someone is connected; pending sessions do not count.
  auto g = s->register_session("a", "src", std::nullopt, std::nullopt,
                               ControlQueue::sender(std::make_shared<ControlQueue>()));
  SessionUpdate pending;
  pending.status = SessionStatus::Pending;
  s->update_session_entry("a", g, pending);
  Settings off = next;
  off.fin_guard = false;
  ASSERT_TRUE(s->update_settings(off));
  ASSERT_TRUE(s->update_settings(next));
  s->update_session_entry("a", g, connected_update());
  EXPECT_EQ(s->update_settings(off).error().what(),
            "financial screen protection cannot be turned off while someone is connected");
  EXPECT_TRUE(s->config_snapshot().settings.fin_guard);
}

TEST(OwnerSettings, PolicyByRevision) {
  StateFixture f;
  auto s = f.make();
  protocol::PolicyBody p;
  p.approval = "click";
  p.idle_minutes = 5000;
  p.default_permissions = Permissions{.input = true};
  p.allow_cidrs = std::vector<std::string>{"192.168.0.0/16"};
  EXPECT_FALSE(s->apply_policy(0, p).value());  // not newer than the stored 0
  ASSERT_TRUE(s->apply_policy(3, p).value());
  Settings applied = s->config_snapshot().settings;
  EXPECT_EQ(applied.approval, Approval::Click);
  EXPECT_EQ(applied.idle_minutes, 5000u);
  EXPECT_EQ(applied.default_permissions, Permissions{.input = true});
  EXPECT_EQ(applied.allow_cidrs, std::vector<std::string>{"192.168.0.0/16"});
  EXPECT_EQ(s->config_snapshot().policy_rev, 3u);
  EXPECT_EQ(parse_agent_config(f.file()).value().policy_rev, 3u);

  std::string before = f.file();
  EXPECT_FALSE(s->apply_policy(3, p).value());
  EXPECT_EQ(f.file(), before);

  protocol::PolicyBody bad = p;
  bad.approval = "Click";
  bad.idle_minutes = 1;
  auto refused = s->apply_policy(4, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "unknown approval mode Click");
  bad.approval.reset();
  bad.allow_cidrs = std::vector<std::string>{"10.0.0.0/33"};
  EXPECT_FALSE(s->apply_policy(4, bad));
  EXPECT_EQ(s->config_snapshot().settings, applied);
  EXPECT_EQ(s->config_snapshot().policy_rev, 3u);
  EXPECT_EQ(f.file(), before);

  // A time-out that would overflow a session deadline is bounded.
  protocol::PolicyBody huge;
  huge.idle_minutes = 4294967295u;
  ASSERT_TRUE(s->apply_policy(9, huge).value());
  EXPECT_EQ(s->config_snapshot().settings.idle_minutes, kMaxPolicyIdleMinutes);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::minutes(s->config_snapshot().settings.idle_minutes);
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace velmora::state
