#include <gtest/gtest.h>

#include "agent/state/agent_state.hpp"
#include "agent/state/tests/state_fixture.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::state {
namespace {

using testing::connected_update;
using testing::ControlQueue;
using testing::StateFixture;

TEST(Registry, RegisterReplaceAndGenerations) {
  StateFixture f;
  auto s = f.make();
  auto q1 = std::make_shared<ControlQueue>();
  auto g1 = s->register_session("a", "1.2.3.4", "user", "Viewer", ControlQueue::sender(q1));
  auto view = s->session_snapshot("a");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, SessionStatus::Connecting);
  EXPECT_EQ(view->permissions, kDefaultPermissions);
  EXPECT_EQ(view->viewer_name, "Viewer");
  EXPECT_NE(protocol::json::to_string(*view).find(R"("status":"connecting")"), std::string::npos)
      << "the status is a word on the wire";

  // The same id again replaces the entry and closes the earlier control queue.
  auto q2 = std::make_shared<ControlQueue>();
  auto g2 =
      s->register_session("a", "5.6.7.8", std::nullopt, std::nullopt, ControlQueue::sender(q2));
  EXPECT_TRUE(q1->closed);
  EXPECT_FALSE(q2->closed);
  EXPECT_NE(g1, g2);

  // The old session ending late must not touch the new entry.
  s->update_session_entry("a", g1, connected_update());
  EXPECT_EQ(s->session_snapshot("a")->status, SessionStatus::Connecting);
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

TEST(Registry, Transfers) {
  StateFixture f;
  auto s = f.make();
  const auto ga = s->register_session("a", "src", std::nullopt, std::nullopt,
                                      ControlQueue::sender(std::make_shared<ControlQueue>()));
  f.advance(std::chrono::seconds(7));
  s->upsert_transfer(
      "a", ga,
      TransferInfo{"f", 1, TransferDirection::Upload, 0, 10, TransferStatus::Running, 0, 0});
  f.advance(std::chrono::seconds(3));
  s->upsert_transfer(
      "a", ga,
      TransferInfo{"f", 1, TransferDirection::Upload, 5, 10, TransferStatus::Running, 99, 5});
  auto rows = s->session_snapshot("a")->transfers;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].started_secs, 7u);  // kept from the first row
  EXPECT_EQ(rows[0].bytes, 5u);

  for (std::uint32_t job = 2; job <= 30; ++job)
    s->upsert_transfer(
        "a", ga,
        TransferInfo{"f", job, TransferDirection::Download, 0, 0,
                     job == 5 ? TransferStatus::Done : TransferStatus::Running, 0, 0});
  s->upsert_transfer(
      "a", ga,
      TransferInfo{"f", 31, TransferDirection::Download, 0, 0, TransferStatus::Running, 0, 0});
  rows = s->session_snapshot("a")->transfers;
  ASSERT_EQ(rows.size(), 30u);
  for (const auto& r : rows)
    EXPECT_NE(r.job, 5u);  // the oldest row that is not running
  s->upsert_transfer(
      "a", ga,
      TransferInfo{"f", 32, TransferDirection::Download, 0, 0, TransferStatus::Running, 0, 0});
  rows = s->session_snapshot("a")->transfers;
  EXPECT_EQ(rows.front().job, 2u);  // all running: the oldest went
  EXPECT_EQ(rows.back().job, 32u);

  s->set_transfer_status("a", ga, 2, TransferStatus::Failed);
  EXPECT_EQ(s->session_snapshot("a")->transfers.front().status, TransferStatus::Failed);
  EXPECT_TRUE(f.rec().audits.empty());
  s->set_transfer_status("gone", 0, 9, TransferStatus::Done);
  ASSERT_EQ(f.rec().audits.size(), 1u);
  EXPECT_EQ(f.rec().audits[0].first, "file_transfer");
  EXPECT_EQ(f.rec().audits[0].second, (nlohmann::json{{"session", "gone"}, {"job", 9}}));
}

TEST(Registry, EvictionKeepsTheRowJustAdded) {
  StateFixture f;
  auto s = f.make();
  const auto ga = s->register_session("a", "src", std::nullopt, std::nullopt,
                                      ControlQueue::sender(std::make_shared<ControlQueue>()));
  for (std::uint32_t job = 1; job <= 30; ++job)
    s->upsert_transfer(
        "a", ga,
        TransferInfo{"f", job, TransferDirection::Download, 0, 0, TransferStatus::Running, 0, 0});
  // Every older row runs; a new row that already ended still stays, the oldest goes.
  s->upsert_transfer(
      "a", ga,
      TransferInfo{"f", 31, TransferDirection::Upload, 0, 0, TransferStatus::Failed, 0, 0});
  auto rows = s->session_snapshot("a")->transfers;
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows.front().job, 2u);
  EXPECT_EQ(rows.back().job, 31u);
  EXPECT_EQ(rows.back().status, TransferStatus::Failed);
}

TEST(Registry, TheLastSessionLeavingIsAnnounced) {
  StateFixture f;
  auto s = f.make();
  const int& gone = f.rec().sessions_gone;
  auto queue = [] { return ControlQueue::sender(std::make_shared<ControlQueue>()); };
  const auto ga = s->register_session("a", "src", std::nullopt, std::nullopt, queue());
  const auto gb = s->register_session("b", "src", std::nullopt, std::nullopt, queue());
  EXPECT_TRUE(s->unregister_session("a", ga));
  EXPECT_EQ(gone, 0);                                // "b" is still there
  EXPECT_FALSE(s->unregister_session("b", gb + 1));  // another generation: nothing leaves
  EXPECT_EQ(gone, 0);
  EXPECT_TRUE(s->unregister_session("b", gb));
  EXPECT_EQ(gone, 1);
  EXPECT_FALSE(s->unregister_session("b", gb));
  EXPECT_EQ(gone, 1);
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

}  // namespace
}  // namespace velmora::state
