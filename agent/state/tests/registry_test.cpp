#include <gtest/gtest.h>

#include "agent/link/link.hpp"
#include "agent/services/logcollect.hpp"
#include "agent/services/programs.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/state/tests/state_fixture.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::state {
namespace {

using testing::ControlQueue;
using testing::StateFixture;

SessionUpdate connected_update() {
  SessionUpdate u;
  u.connected = true;
  u.status = "connected";
  u.admitted_via = "password";
  return u;
}

TEST(Registry, RegisterReplaceAndGenerations) {
  StateFixture f;
  auto s = f.make();
  auto q1 = std::make_shared<ControlQueue>();
  auto g1 = s->register_session("a", "1.2.3.4", "user", "Viewer", ControlQueue::sender(q1));
  auto view = s->session_snapshot("a");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, "connecting");
  EXPECT_EQ(view->permissions, kDefaultPermissions);
  EXPECT_EQ(view->viewer_name, "Viewer");

  // The same id again replaces the entry and closes the earlier control queue.
  auto q2 = std::make_shared<ControlQueue>();
  auto g2 =
      s->register_session("a", "5.6.7.8", std::nullopt, std::nullopt, ControlQueue::sender(q2));
  EXPECT_TRUE(q1->closed);
  EXPECT_FALSE(q2->closed);
  EXPECT_NE(g1, g2);

  // The old session ending late must not touch the new entry.
  s->update_session_entry("a", g1, connected_update());
  EXPECT_EQ(s->session_snapshot("a")->status, "connecting");
  s->unregister_session("a", g1);
  ASSERT_TRUE(s->session_snapshot("a"));
  EXPECT_EQ(s->session_snapshot("a")->source, "5.6.7.8");
  s->unregister_session("a", g2);
  EXPECT_FALSE(s->session_snapshot("a"));
  EXPECT_TRUE(q2->closed);
  s->unregister_session("unknown", 0);  // nothing happens
}

TEST(Registry, CommandsAndHandover) {
  StateFixture f;
  auto s = f.make();
  EXPECT_EQ(s->signal_session("nobody", host_command::Accept{}).error().what(), "not_found");
  EXPECT_EQ(s->announce_handover(), 0u);

  std::vector<std::shared_ptr<ControlQueue>> queues;
  for (const char* id : {"a", "b", "c"}) {
    queues.push_back(std::make_shared<ControlQueue>());
    s->register_session(id, "src", std::nullopt, std::nullopt, ControlQueue::sender(queues.back()));
  }
  ASSERT_TRUE(s->signal_session("b", host_command::SetPermissions{Permissions{.input = true}}));
  ASSERT_EQ(queues[1]->items.size(), 1u);
  EXPECT_EQ(std::get<host_command::SetPermissions>(queues[1]->items[0]).perms,
            Permissions{.input = true});
  for (int i = 1; i < 16; ++i)
    ASSERT_TRUE(s->signal_session("b", host_command::Accept{}));
  EXPECT_EQ(s->signal_session("b", host_command::Accept{}).error().what(), "not_found");  // full
  auto& log = velmora::testing::LogRecorder::get();
  log.take();
  EXPECT_EQ(s->announce_handover(), 2u);
  EXPECT_TRUE(std::holds_alternative<host_command::Handover>(queues[0]->items.back()));
  // The counts are numbers in the written line, not quoted texts.
  EXPECT_TRUE(
      log.saw_written("some sessions could not be told about the handover sessions=3 told=2"))
      << (log.take().empty() ? "nothing logged" : "logged otherwise");
}

TEST(Registry, TransfersAndArrivedFiles) {
  StateFixture f;
  auto s = f.make();
  const auto ga = s->register_session("a", "src", std::nullopt, std::nullopt,
                                      ControlQueue::sender(std::make_shared<ControlQueue>()));
  f.advance(std::chrono::seconds(7));
  s->upsert_transfer("a", ga, TransferInfo{"f", 1, "upload", 0, 10, "running", 0, 0});
  f.advance(std::chrono::seconds(3));
  s->upsert_transfer("a", ga, TransferInfo{"f", 1, "upload", 5, 10, "running", 99, 5});
  auto rows = s->session_snapshot("a")->transfers;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].started_secs, 7u);  // kept from the first row
  EXPECT_EQ(rows[0].bytes, 5u);

  for (std::uint32_t job = 2; job <= 30; ++job)
    s->upsert_transfer(
        "a", ga, TransferInfo{"f", job, "download", 0, 0, job == 5 ? "done" : "running", 0, 0});
  s->upsert_transfer("a", ga, TransferInfo{"f", 31, "download", 0, 0, "running", 0, 0});
  rows = s->session_snapshot("a")->transfers;
  ASSERT_EQ(rows.size(), 30u);
  for (const auto& r : rows)
    EXPECT_NE(r.job, 5u);  // the oldest row that is not running
  s->upsert_transfer("a", ga, TransferInfo{"f", 32, "download", 0, 0, "running", 0, 0});
  rows = s->session_snapshot("a")->transfers;
  EXPECT_EQ(rows.front().job, 2u);  // all running: the oldest went
  EXPECT_EQ(rows.back().job, 32u);

  s->set_transfer_status("a", ga, 2, "failed");
  EXPECT_EQ(s->session_snapshot("a")->transfers.front().status, "failed");
  EXPECT_TRUE(f.rec().audits.empty());
  s->set_transfer_status("gone", 0, 9, "done");
  ASSERT_EQ(f.rec().audits.size(), 1u);
  EXPECT_EQ(f.rec().audits[0].first, "file_transfer");
  EXPECT_EQ(f.rec().audits[0].second, (nlohmann::json{{"session", "gone"}, {"job", 9}}));

  EXPECT_TRUE(s->take_arrived_files().empty());
  for (int i = 0; i < 201; ++i)
    s->queue_arrived_file("/in/box/file" + std::to_string(i) + ".txt");
  s->queue_arrived_file(std::string("/in/\xff/x"));
  auto files = s->take_arrived_files();
  ASSERT_EQ(files.size(), 200u);
  EXPECT_EQ(files.front(), (ArrivedFile{"file2.txt", "/in/box"}));
  EXPECT_EQ(files.back(), (ArrivedFile{"x", "/in/\xEF\xBF\xBD"}));
  EXPECT_TRUE(s->take_arrived_files().empty());
}

TEST(Registry, KeepAwakeFollowsConnectedSessions) {
  StateFixture f;
  AgentConfig c = testing::fixture_config();
  c.settings.keep_awake = false;
  auto s = f.make(c);
  auto g = s->register_session("a", "src", std::nullopt, std::nullopt,
                               ControlQueue::sender(std::make_shared<ControlQueue>()));
  s->update_session_entry("a", g, connected_update());
  EXPECT_EQ(s->connected_session_count(), 1u);
  EXPECT_EQ(f.rec().keep_awake_calls, 0);

  Settings on = c.settings;
  on.keep_awake = true;
  ASSERT_TRUE(s->update_settings(on));
  EXPECT_EQ(f.rec().keep_awake_calls, 1);
  s->sync_keep_awake();
  EXPECT_EQ(f.rec().keep_awake_calls, 1);  // a handle is held
  s->unregister_session("a", g);
  ASSERT_EQ(f.rec().keep_awake_flags.size(), 1u);
  EXPECT_TRUE(f.rec().keep_awake_flags[0]->load());

  // In dry-run mode no handle is kept, so every sync asks again.
  StateFixture d;
  auto dry = d.make(testing::fixture_config(), StateFlags{.dry_run = true});
  auto gd = dry->register_session("a", "src", std::nullopt, std::nullopt,
                                  ControlQueue::sender(std::make_shared<ControlQueue>()));
  dry->update_session_entry("a", gd, connected_update());
  dry->sync_keep_awake();
  EXPECT_EQ(d.rec().keep_awake_calls, 2);
}

TEST(Registry, SettingsValidationTexts) {
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  // The device services' own rules, wired as the agent's start wires them.
  StateServices rules;
  rules.validate_watch_programs = [](const std::vector<WatchProgram>& w) {
    return services::validate_watch_programs(w);
  };
  rules.validate_log_files = [](const std::vector<LogFile>& l) {
    return services::validate_log_files(l);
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
       "watched program needs a process name"},
      {with([](Settings& s) { s.log_files.resize(1); }), false, "log file label is empty"},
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

TEST(Registry, UpdateSettings) {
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
  pending.status = "pending";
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

TEST(Registry, PolicyByRevision) {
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

TEST(Registry, ServerLinkAdmissionAndGrantPrechecks) {
  StateFixture f;
  auto s = f.make();
  protocol::AgentToServer ping{protocol::AgentToServer::Ping{}};
  EXPECT_EQ(s->send_to_server(ping).error().what(), "offline");
  // The connection's own outgoing queue.
  runtime::Channel<protocol::AgentToServer> link(runtime::kServerLinkCapacity);
  s->set_server_link(runtime::offer_to(link.sender));
  for (std::size_t i = 0; i < runtime::kServerLinkCapacity; ++i)
    ASSERT_TRUE(s->send_to_server(ping));
  EXPECT_EQ(s->send_to_server(ping).error().what(), "offline");  // full
  ASSERT_TRUE(link.receiver.try_recv());
  EXPECT_TRUE(s->send_to_server(ping)) << "room again once one was taken";
  s->set_server_link(std::nullopt);
  EXPECT_EQ(s->send_to_server(ping).error().what(), "offline");

  EXPECT_FALSE(s->admission_check("10.0.0.1"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(s->auth_rate_limited("10.0.0.1"));
    s->note_auth_failure("10.0.0.1");
  }
  EXPECT_TRUE(s->auth_rate_limited("10.0.0.1"));
  EXPECT_FALSE(s->auth_rate_limited("10.0.0.2"));
  f.advance(std::chrono::seconds(61));
  EXPECT_FALSE(s->auth_rate_limited("10.0.0.1"));

  EXPECT_EQ(s->verify_viewer_grant("g", "s").error(), "not_org_device");
  ASSERT_TRUE(s->set_org_device(true, std::nullopt));
  EXPECT_EQ(s->verify_viewer_grant("g", "s").error(), "no pinned server key");
}

}  // namespace
}  // namespace velmora::state
